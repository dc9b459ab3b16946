// Writes the rendered frames the Java tests and the Java example work on, with the camera that
// rendered them: RenderJavaFixtures DIRECTORY
//   pose_NN.png      the typical webcam's view of each varied pose, 640 x 480
//   guided_NN.png    its view of each pose of the shipped pose model, in the model's order
//   blank.png        a grey 640 x 480 frame without the sheet
//   camera.txt       "fx fy cx cy" of the rendering camera as the working frame sees it
//   calibration.avi  the pose frames as a Motion JPEG video, each pose held for 3 frames
#include "DefaultPoseModel.h"
#include "RenderedVideo.h"
#include "SampleFrames.h"
#include "WorkingFrame.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string directory = argv[1];
    testsupport::TargetRenderer const& renderer = testsupport::webcamRenderer();
    auto const frames =
        testsupport::renderFrames(renderer, testsupport::variedPoses(renderer.camera(), renderer.layout()));

    std::vector<cv::Mat> video;
    for (size_t i = 0; i < frames.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/pose_%02zu.png", i);
        if (!cv::imwrite(directory + name, frames[i])) {
            std::fprintf(stderr, "%s: cannot write %s%s\n", argv[0], directory.c_str(), name);
            return 1;
        }
        video.insert(video.end(), 3, frames[i]);
    }
    const std::vector<testsupport::Pose> guided = testsupport::defaultModelPoses();
    for (size_t i = 0; i < guided.size(); ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "/guided_%02zu.png", i);
        if (!cv::imwrite(directory + name, renderer.render(guided[i]).image)) {
            std::fprintf(stderr, "%s: cannot write %s%s\n", argv[0], directory.c_str(), name);
            return 1;
        }
    }
    if (!cv::imwrite(directory + "/blank.png", testsupport::blankWebcamFrame())) return 1;
    testsupport::writeVideo(directory + "/calibration.avi", video);

    const cv::Matx33d K = testsupport::toWorkingCamera(renderer.camera());
    std::ofstream camera(directory + "/camera.txt");
    camera << K(0, 0) << ' ' << K(1, 1) << ' ' << K(0, 2) << ' ' << K(1, 2) << '\n';
    return camera ? 0 : 1;
}
