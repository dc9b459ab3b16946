#pragma once

#include "ViewGeometry.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

// The lens models of the solver as the assessment needs them: which parameters a model solves,
// the flags that make OpenCV's solver solve the same ones, and the distortion of a ray.
namespace batch::assessment {

// How many leading parameters of (fx, fy, cx, cy, then the distortion row) the model solves:
// 9 for the classic model, 12 for the rational one, 18 for the full one; never more than the
// camera's distortion row holds.
int solvedParameterCount(int model, int distortionTerms);
// The same for a camera: 8 for the fisheye model (fx, fy, cx, cy, k1..k4), whatever `model` says.
int solvedParameterCount(CameraModel const& camera, int model);

// The name of solved parameter i ("fx", "cy", "k3", "tauX", ...); of the fisheye model, "k1" to
// "k4" after the camera matrix.
std::string parameterName(int index, bool fisheye = false);

// The camera's projection of sheet points in a view and its Jacobian, in cv::projectPoints' column
// order whatever the model: rotation 3, translation 3, fx, fy, cx, cy, then the distortion row
// (cv::fisheye::projectPoints' columns rearranged for a fisheye camera, its skew left out).
void projectWithJacobian(CameraModel const& camera, std::vector<cv::Point3d> const& object, cv::Vec3d const& rvec,
                         cv::Vec3d const& tvec, std::vector<cv::Point2d>& projected, cv::Mat& jacobian);

// cv::calibrateCamera's flags for the model.
int solverFlags(int model);

// A camera's distortion row in the 14-term form (missing terms zero), or the equidistant fisheye
// model's four terms.
struct Distortion {
    double k1 = 0, k2 = 0, p1 = 0, p2 = 0, k3 = 0, k4 = 0, k5 = 0, k6 = 0;
    double s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    cv::Matx33d tilt = cv::Matx33d::eye();  // the tilted sensor's projection
    bool fisheye = false;                   // k1..k4 are theta_d = theta (1 + k1 theta^2 + ... + k4 theta^8)

    explicit Distortion(cv::Mat const& row, bool fisheye = false);
    explicit Distortion(CameraModel const& camera) : Distortion(camera.dist, camera.fisheye) {}

    // The distorted normalised point of the ideal normalised point (x, y), as cv::projectPoints
    // (or cv::fisheye::projectPoints) computes it.
    cv::Point2d apply(cv::Point2d ideal) const;
    // The rational model's denominator 1 + k4 r^2 + k5 r^4 + k6 r^6 at radius^2 r2 (1 for fisheye).
    double denominator(double r2) const { return fisheye ? 1 : 1 + r2 * (k4 + r2 * (k5 + r2 * k6)); }
};

// Pixel of a normalised distorted point and back.
cv::Point2d toPixel(CameraModel const& camera, cv::Point2d distorted);
cv::Point2d toNormalised(CameraModel const& camera, cv::Point2d pixel);

}  // namespace batch::assessment
