#pragma once

#include "ViewGeometry.h"
#include "assessment/LensModel.h"

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

namespace batch::assessment {

// Where a solved lens model means something. Along every ray out of the optical axis the image of
// the ray must move outwards steadily and, for the rational model, the denominator must stay
// positive; a model fitted to views in the middle of the image may fold back or reach a pole
// before the frame's edge, and past that point it gives no ray for a pixel (or two).
//
// The check walks each of `directions` rays outwards in the ideal (pinhole) image until both the
// ray's pinhole pixel and its distorted pixel have left the frame; a ray that breaks down before
// that breaks down inside the frame. A fisheye camera's rays are walked up to 89.9 degrees off the
// axis: a lens whose frame holds rays beyond that never reaches the frame's edge in this walk.
class ModelValidity {
public:
    enum class Breakdown { None, Pole, Fold, NoReach };

    // Set-up
    explicit ModelValidity(CameraModel const& camera, int directions = 180);

    // Summary
    bool validOverFrame() const { return breakdown_ == Breakdown::None; }
    Breakdown breakdown() const { return breakdown_; }  // of the ray that breaks down nearest the centre
    // The distance from the principal point (pixels of the pinhole image) at which the nearest
    // breakdown lies; 0 when the model holds over the frame.
    double breakdownRadiusPx() const { return breakdownRadiusPx_; }
    // The share of the frame whose pixels (in the image, or in the undistorted image) lie beyond it.
    double invalidShare() const { return invalidShare_; }

    // Masks, CV_8U of the frame's size, 255 where the model holds: over the image as taken, and
    // over the undistorted (pinhole) image of the same camera matrix.
    cv::Mat const& imageMask() const { return imageMask_; }
    cv::Mat const& idealMask() const { return idealMask_; }

    // Rays
    // True when the ideal normalised point (x/z, y/z) lies inside the part where the model holds.
    bool rayValid(cv::Point2d ideal) const;
    // The ideal normalised point the camera images at `pixel`, within the part where the model holds.
    std::optional<cv::Point2d> rayOf(cv::Point2d pixel) const;

    CameraModel const& camera() const { return camera_; }

private:
    double limitAt(double angle) const;
    double reachAt(double angle) const;

    CameraModel camera_;
    Distortion distortion_;
    double far_;                  // ideal radius at which the walk gives up
    std::vector<double> limits_;  // ideal radius up to which each direction holds
    std::vector<double> reach_;   // ideal radius at which each direction's walk ended
    Breakdown breakdown_ = Breakdown::None;
    double breakdownRadiusPx_ = 0;
    double invalidShare_ = 0;
    cv::Mat imageMask_, idealMask_;
};

char const* breakdownName(ModelValidity::Breakdown breakdown);

}  // namespace batch::assessment
