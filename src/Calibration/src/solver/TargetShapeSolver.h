#pragma once

#include "SolveStatistics.h"

#include <opencv2/core.hpp>

#include <vector>

namespace solver {

// A printed target as it really is: a sheet that bows out of its plane and whose print is scaled
// differently along its two axes. A nominal point (x, y, 0) of the grid lies at
//     (x, (1 + scaleY) y, bowX (1 - ξ²) + bowY (1 - η²)),
// ξ and η being x and y measured from the middle of the grid's points in half its extent along
// that axis (-1 at one end, 1 at the other). bowX is how far the sheet's middle stands out of the
// line through the ends of its x extent, bowY the same along y, in the target's units; scaleY is
// the print's y scale against its x scale, less one. The x scale stays the nominal one: a camera
// cannot tell a larger sheet from a nearer one.
struct TargetShape {
    double bowX = 0;
    double bowY = 0;
    double scaleY = 0;
    // Standard deviations of the three, by the solve's residuals (NaN where not determined).
    double deviations[3] = {0, 0, 0};
    // Their covariance, row by row (bowX, bowY, scaleY), by the same residuals.
    double covariance[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};

    // Where the nominal point lies; `points` gives the extent (the target's nominal points).
    static std::vector<cv::Point3d> apply(TargetShape const& shape, std::vector<cv::Point3d> const& points);
};

// The single-camera calibration of calibrateCamera (same models, flags, outputs and deviations)
// with the target's shape solved too. The three shape terms are shared by all views, so they join
// the free intrinsics in the per-view elimination. It starts from the flat solve of the same
// views and only then frees the shape. objectPoints are the nominal, planar points, the same
// target in every view. Classic and rational models only (CALIB_RATIONAL_MODEL or 0); the full
// model is refused with a cv::Exception. `flatSum` receives the flat solve's sum of squares and
// `sum` the final one, for a test of whether the shape explains more than noise.
double calibrateCameraWithShape(std::vector<std::vector<cv::Point3f>> const& objectPoints,
                                std::vector<std::vector<cv::Point2f>> const& imagePoints, cv::Size imageSize,
                                cv::Mat& cameraMatrix, cv::Mat& distCoeffs, cv::Mat& rvecs, cv::Mat& tvecs,
                                cv::Mat& stdDeviationsIntrinsics, cv::Mat& stdDeviationsExtrinsics,
                                cv::Mat& perViewErrors, int flags, cv::TermCriteria criteria, TargetShape& shape,
                                double& flatSum, double& sum, SolveStatistics* statistics = nullptr);

// The same solve on a known sheet: the shape's three terms held at `shape`'s values (its deviations
// are not used), the camera and the views' poses solved on it; same models, outputs and refusals.
double calibrateCameraOnShape(std::vector<std::vector<cv::Point3f>> const& objectPoints,
                              std::vector<std::vector<cv::Point2f>> const& imagePoints, cv::Size imageSize,
                              cv::Mat& cameraMatrix, cv::Mat& distCoeffs, cv::Mat& rvecs, cv::Mat& tvecs,
                              cv::Mat& stdDeviationsIntrinsics, cv::Mat& stdDeviationsExtrinsics,
                              cv::Mat& perViewErrors, int flags, cv::TermCriteria criteria, TargetShape const& shape,
                              SolveStatistics* statistics = nullptr);

}  // namespace solver
