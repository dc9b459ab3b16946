#pragma once

#include "SolveStatistics.h"

#include <opencv2/core.hpp>

#include <vector>

namespace solver {

// The pose of the second camera relative to the first from views of a target seen by both, each
// camera's intrinsics fixed, with the results, outputs and errors of cv::stereoCalibrate (OpenCV
// 4.6) called with CALIB_FIX_INTRINSIC: the same start values (the medians of the views' relative
// poses), Levenberg-Marquardt schedule, stopping tests and cut of small singular values; each step
// eliminates the per-view pose blocks instead of decomposing the whole system.
//
// Flags: CALIB_FIX_INTRINSIC, alone or with CALIB_RATIONAL_MODEL, or with that and
// CALIB_THIN_PRISM_MODEL and CALIB_TILTED_MODEL; any other set is refused with a cv::Exception.
// Without a model flag only the first five distortion terms count, and the distortion matrices
// come back with five terms (else fourteen), CV_64F, as a column when given as one (N x 1), else
// as a row; the camera matrices come back as 3 x 3 CV_64F. R is 3 x 3, T
// 3 x 1, E = [T]x R, F = K2⁻ᵀ E K1⁻¹ scaled to F(2, 2) = 1. perViewErrors, when not null, gets the
// N x 2 RMS errors of each view in each camera. Returns the RMS error over the points of both cameras.
double stereoCalibrate(std::vector<std::vector<cv::Point3f>> const& objectPoints,
                       std::vector<std::vector<cv::Point2f>> const& imagePoints1,
                       std::vector<std::vector<cv::Point2f>> const& imagePoints2, cv::Mat& cameraMatrix1,
                       cv::Mat& distCoeffs1, cv::Mat& cameraMatrix2, cv::Mat& distCoeffs2, cv::Size imageSize,
                       cv::Mat& R, cv::Mat& T, cv::Mat& E, cv::Mat& F, int flags, cv::TermCriteria criteria,
                       cv::Mat* perViewErrors = nullptr, SolveStatistics* statistics = nullptr);

}  // namespace solver
