#include "DefaultPoseModel.h"

#include "Calibrator.h"
#include "PoseModelFiles.h"

#include <filesystem>
#include <system_error>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// The name the calibrator gives its recording, in the working directory.
char const* const RECORDING_FILE = "model_tmp.json";

// Renders, detects and adds every pose while the calibrator records; true when all were added.
bool recordInWorkingDirectory(TargetRenderer const& renderer, std::vector<Pose> const& poses) {
    SheetLayout const& layout = renderer.layout();
    cv::Size const& size = renderer.camera().imageSize;
    Calibrator calibrator(layout.patternSize, static_cast<float>(layout.hdist), Calibrator::MONOCULAR, size.width,
                          size.height);
    calibrator.StartModelRecording();
    bool allAdded = true;
    for (Pose const& pose : poses) {
        cv::Mat frame = renderer.render(pose).image;
        std::vector<cv::Point2d> centres;
        allAdded = calibrator.DetectPoints(frame, centres, false) && calibrator.AddPoints() && allAdded;
    }
    calibrator.StopModelRecording();
    return allAdded;
}

}  // namespace

std::vector<PosePlacement> const& defaultModelPlacements() {
    // Away from the centre the sheet turns towards the camera, so the line of sight meets it at
    // no more than about 35 degrees, where detection is still reliable.
    static const std::vector<PosePlacement> placements = {
        {0.50, 0.50, 0.55, 0, 0, 0},       // centre, square to the camera
        {0.50, 0.50, 0.80, 10, -10, 90},   // near, turned on its side
        {0.50, 0.50, 0.28, -15, 15, 45},   // far
        {0.22, 0.25, 0.38, -25, -20, 15},  // top left corner
        {0.78, 0.25, 0.38, 25, -20, -15},  // top right corner
        {0.22, 0.75, 0.38, -20, 25, -20},  // bottom left corner
        {0.78, 0.75, 0.38, 20, 25, 20},    // bottom right corner
        {0.40, 0.50, 0.50, -35, 0, 5},     // tilted left: left edge nearer
        {0.60, 0.50, 0.50, 35, 0, -10},    // tilted right: right edge nearer
        {0.50, 0.42, 0.50, 0, 30, 90},     // tilted up: top edge nearer
        {0.50, 0.58, 0.50, 0, -30, -90},   // tilted down: bottom edge nearer
        {0.50, 0.50, 0.45, 25, 25, 180},   // tilted both ways, upside down
    };
    return placements;
}

Pose poseOf(Camera const& camera, SheetLayout const& layout, PosePlacement const& placement) {
    cv::Size const& size = camera.imageSize;
    double const gridHeight = (layout.patternSize.height - 1) * layout.hdist;
    double const distance = camera.K(1, 1) * gridHeight / (placement.heightShare * size.height);
    const cv::Point2d centre(placement.x * (size.width - 1), placement.y * (size.height - 1));
    return poseAt(camera, layout, centre, distance, placement.yaw, placement.pitch, placement.roll);
}

std::vector<Pose> defaultModelPoses() {
    const Camera camera = typicalWebcam();
    const SheetLayout layout;
    std::vector<Pose> poses;
    for (PosePlacement const& placement : defaultModelPlacements()) poses.push_back(poseOf(camera, layout, placement));
    return poses;
}

bool recordPoseModel(TargetRenderer const& renderer, std::vector<Pose> const& poses, std::string const& path) {
    const fs::path target = fs::absolute(path);  // before the working directory changes
    const ScratchDirectory scratch(true);
    const fs::path recording = scratch.path() / RECORDING_FILE;
    if (!recordInWorkingDirectory(renderer, poses) || !fs::exists(recording)) return false;

    // A copy, not a rename: the target may lie on another file system than the temporary directory.
    std::error_code error;
    fs::copy_file(recording, target, fs::copy_options::overwrite_existing, error);
    return !error;
}

}  // namespace testsupport
