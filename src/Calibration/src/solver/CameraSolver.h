#pragma once

#include "SolveStatistics.h"

#include <opencv2/core.hpp>

#include <vector>

namespace solver {

// The single-camera calibration of a planar target, with the results, outputs and errors of
// cv::calibrateCamera (OpenCV 4.6) called the same way, no initial guess: the same start values,
// the same Levenberg-Marquardt schedule and stopping tests, the same cut of small singular values
// in every step and in the covariance, the RMS, per-view errors and standard deviations by its
// formulas. Each step eliminates the per-view pose blocks instead of decomposing the whole system,
// so a solve costs a small fraction of the dense one. With fewer than 13 views, when a step came
// near the cut (where the elimination cannot be trusted to drop what the dense decomposition
// drops), the solve is taken again from the start by the dense solver's own steps, products and
// decompositions, which give its results bit for bit.
//
// Standard deviations are the dense solver's: sqrt of the pseudo-inverse's diagonal times the
// sum of squares over (points - free parameters). Where that diagonal is zero or negative (a
// direction the data do not determine) the deviation is NaN, never 0; fixed terms get 0.
//
// Flags: 0 (k1, k2, p1, p2, k3), CALIB_RATIONAL_MODEL (and k4..k6), or that with
// CALIB_THIN_PRISM_MODEL and CALIB_TILTED_MODEL (all 14 terms); any other flag is refused with a
// cv::Exception. cameraMatrix and distCoeffs are outputs only: 3 x 3, and 5 or 14 terms, CV_64F,
// distCoeffs as a column when the matrix passed in is one (N x 1), else as a row.
// rvecs and tvecs come back as N x 1 three-channel matrices, stdDeviationsIntrinsics as 18 x 1
// (fx, fy, cx, cy, then the 14 distortion terms), stdDeviationsExtrinsics as 6N x 1, perViewErrors
// as N x 1. Returns the RMS reprojection error over all points.
double calibrateCamera(std::vector<std::vector<cv::Point3f>> const& objectPoints,
                       std::vector<std::vector<cv::Point2f>> const& imagePoints, cv::Size imageSize,
                       cv::Mat& cameraMatrix, cv::Mat& distCoeffs, cv::Mat& rvecs, cv::Mat& tvecs,
                       cv::Mat& stdDeviationsIntrinsics, cv::Mat& stdDeviationsExtrinsics, cv::Mat& perViewErrors,
                       int flags, cv::TermCriteria criteria, SolveStatistics* statistics = nullptr);

}  // namespace solver
