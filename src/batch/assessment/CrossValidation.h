#pragma once

#include "ViewGeometry.h"
#include "assessment/AssessedView.h"
#include "assessment/ModelValidity.h"
#include "assessment/PixelGrid.h"

#include <opencv2/core.hpp>

#include <functional>
#include <string>
#include <vector>

namespace batch::assessment {

// How far apart two cameras place the same ray, over the frame, after the turn of one against the
// other that brings them closest over the central pixels.
struct CameraDifference {
    std::vector<double> perPixel;  // pixels, per grid pixel; NaN where either camera has no ray
    Spread central;
    cv::Vec3d rotation;  // rotation vector from the first camera's frame to the second's
};

CameraDifference compareCameras(ModelValidity const& first, ModelValidity const& second, PixelGrid const& grid);

// The views split at random into two disjoint halves, each half solved on its own with the same
// model, the two cameras compared; several splits, always the same ones for the same views.
class CrossValidation {
public:
    // Solves one half: the whole set's camera (a starting point it may use), the model, the half's
    // views; throws cv::Exception when it cannot. Called from several threads at once.
    using HalfSolver =
        std::function<CameraModel(CameraModel const& start, int model, std::vector<AssessedView> const& half)>;

    struct Options {
        int splits = 6;
        unsigned seed = 1;
        int minimumHalf = 5;  // views in each half; fewer views are not split
        HalfSolver solver;    // empty: cv::calibrateCamera with the model's flags, from `start`
    };

    // Set-up: runs the splits (2 x splits solves).
    CrossValidation(CameraModel const& camera, int model, std::vector<AssessedView> const& views, PixelGrid const& grid,
                    Options const& options);

    // Whether it ran; otherwise why not.
    bool done() const { return skipReason_.empty(); }
    std::string const& skipReason() const { return skipReason_; }

    // Over the central pixels: the median over the splits of each split's median, and the largest
    // value of the per-pixel median over the splits (what the figure shows).
    Spread const& central() const { return central_; }
    // The largest difference any one split shows over the central pixels.
    double largestPx() const { return largestPx_; }
    int splits() const { return static_cast<int>(splitMedians_.size()); }
    std::vector<double> const& splitMedians() const { return splitMedians_; }
    // Per grid pixel, the median over the splits.
    std::vector<double> const& perPixel() const { return perPixel_; }

private:
    std::string skipReason_;
    Spread central_;
    double largestPx_ = 0;
    std::vector<double> splitMedians_;
    std::vector<double> perPixel_;
};

}  // namespace batch::assessment
