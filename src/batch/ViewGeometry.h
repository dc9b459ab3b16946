#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <utility>
#include <vector>

// How a solved camera explains each view: the sheet's pose, the residual of every circle, and the
// uncertainty of the intrinsic parameters.
namespace batch {

struct CameraModel {
    cv::Mat K;     // 3 x 3, CV_64F
    cv::Mat dist;  // 1 x 5 or 1 x 14, CV_64F; fisheye: 1 x 4 (k1..k4)
    cv::Size size;
    bool fisheye = false;  // the equidistant model of cv::fisheye
};

struct ViewFit {
    cv::Vec3d rvec;
    cv::Vec3d tvec;
    std::vector<cv::Point2d> residuals;  // detected minus projected, in circle order
    double rms = 0;
};

// The target's circle centres in metres, in the detector's order (4 circles a row, 11 rows).
std::vector<cv::Point3d> gridPoints(cv::Size pattern, double hdist);

// The sheet pose that best explains the centres through the camera, and what is left over.
ViewFit fitView(std::vector<cv::Point3d> const& object, std::vector<cv::Point2d> const& image,
                CameraModel const& camera);

// RMS of every residual of all views together.
double overallRms(std::vector<ViewFit> const& fits);

// Standard deviations of the parameters the model solves (fx, fy, cx, cy, then the distortion
// terms it uses), from the Jacobian of the reprojection of all views at the solution. None for a
// fisheye camera here: its deviations are those of the assessment (ProjectionUncertainty).
std::vector<std::pair<std::string, double>> intrinsicDeviations(std::vector<cv::Point3d> const& object,
                                                                std::vector<ViewFit> const& fits,
                                                                CameraModel const& camera, int model);

}  // namespace batch
