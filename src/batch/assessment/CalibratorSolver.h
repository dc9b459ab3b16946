#pragma once

#include "assessment/CrossValidation.h"

#include <opencv2/core.hpp>

namespace batch::assessment {

// Halves of the cross-validation solved by the library's own solver (a Calibrator of the frame's
// size for the target's pattern and grid unit), which is far quicker than OpenCV's for many
// views. The views' image points must be the detector's centres of that pattern, in its order.
// With `withTargetShape` each half also estimates the sheet's shape for itself
// (Calibrator::ComputeCalibrationWithTargetShape), as the whole solve did.
// Pinhole models only: a fisheye camera's halves fail (use the default solver for them).
CrossValidation::HalfSolver calibratorHalfSolver(cv::Size pattern, double hdist, bool withTargetShape = false);

}  // namespace batch::assessment
