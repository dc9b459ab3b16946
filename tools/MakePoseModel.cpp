// Regenerates the default pose model of guided capture from the rendered views of the typical
// webcam: MakePoseModel share/pose_model_640x480.json
#include "DefaultPoseModel.h"
#include "Log.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.json\n", argv[0]);
        return 2;
    }
    // Silent: recording two-channel poses logs a one-channel warning per pose, and this tool reports
    // its own failure.
    Log::LOG_LEVEL = 0;
    const testsupport::TargetRenderer renderer(testsupport::typicalWebcam());
    auto const poses = testsupport::defaultModelPoses();
    if (!testsupport::recordPoseModel(renderer, poses, argv[1])) {
        std::fprintf(stderr, "%s: recording the %zu poses into '%s' failed\n", argv[0], poses.size(), argv[1]);
        return 1;
    }
    std::printf("%zu poses written to %s\n", poses.size(), argv[1]);
    return 0;
}
