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

// The name of solved parameter i ("fx", "cy", "k3", "tauX", ...).
std::string parameterName(int index);

// cv::calibrateCamera's flags for the model.
int solverFlags(int model);

// A camera's distortion row in the 14-term form (missing terms zero).
struct Distortion {
    double k1 = 0, k2 = 0, p1 = 0, p2 = 0, k3 = 0, k4 = 0, k5 = 0, k6 = 0;
    double s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    cv::Matx33d tilt = cv::Matx33d::eye();  // the tilted sensor's projection

    explicit Distortion(cv::Mat const& row);

    // The distorted normalised point of the ideal normalised point (x, y), as cv::projectPoints
    // computes it.
    cv::Point2d apply(cv::Point2d ideal) const;
    // The rational model's denominator 1 + k4 r^2 + k5 r^4 + k6 r^6 at radius^2 r2.
    double denominator(double r2) const { return 1 + r2 * (k4 + r2 * (k5 + r2 * k6)); }
};

// Pixel of a normalised distorted point and back.
cv::Point2d toPixel(CameraModel const& camera, cv::Point2d distorted);
cv::Point2d toNormalised(CameraModel const& camera, cv::Point2d pixel);

}  // namespace batch::assessment
