/*
 * Feeds rendered poses through a calibrator's detection and keeps those it accepts, so a
 * calibrator can end up with fewer snapshots than poses.
 */
#include "SampleSnapshots.h"

#include "SampleFrames.h"

namespace testsupport {

int addSnapshots(Calibrator& calibrator, TargetRenderer const& renderer, std::vector<Pose> const& poses) {
    int added = 0;
    for (Pose const& pose : poses) {
        cv::Mat frame = renderer.render(pose).image;
        std::vector<cv::Point2d> centres;
        // AddPoints takes no points, so it must directly follow the successful detection it
        // stores; a failed detection skips it.
        if (calibrator.DetectPoints(frame, centres, false) && calibrator.AddPoints()) ++added;
    }
    return added;
}

std::unique_ptr<Calibrator> webcamCalibrator(size_t count) {
    TargetRenderer const& renderer = webcamRenderer();
    SheetLayout const& layout = renderer.layout();
    auto calibrator = std::make_unique<Calibrator>(layout.patternSize, static_cast<float>(layout.hdist),
                                                   Calibrator::MONOCULAR, 640, 480);
    std::vector<Pose> poses = variedPoses(renderer.camera(), layout);
    // Without the minimum, a count above 20 would pad the list with default poses.
    poses.resize(std::min(count, poses.size()));
    addSnapshots(*calibrator, renderer, poses);
    return calibrator;
}

}  // namespace testsupport
