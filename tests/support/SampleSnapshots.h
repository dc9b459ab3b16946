#pragma once

#include "Calibrator.h"
#include "TargetRenderer.h"

#include <memory>
#include <vector>

// Calibrators filled with snapshots of rendered frames, the way an operator would fill them:
// each frame goes through DetectPoints and the detection is added.
namespace testsupport {

// Renders every pose, detects the target and adds it; returns how many snapshots were added.
int addSnapshots(Calibrator& calibrator, TargetRenderer const& renderer, std::vector<Pose> const& poses);

// A 640 x 480 single-camera calibrator of the 4 x 11 sheet with the first `count` (at most 20)
// varied poses of the webcam as snapshots.
std::unique_ptr<Calibrator> webcamCalibrator(size_t count);

}  // namespace testsupport
