#pragma once

#include "ViewGeometry.h"
#include "assessment/AssessedView.h"
#include "assessment/ModelValidity.h"
#include "assessment/PixelGrid.h"

#include <opencv2/core.hpp>

#include <string>
#include <utility>
#include <vector>

namespace batch::assessment {

// How far the solved camera may place a point it has not seen, from the noise in the views alone.
//
// The solve's Jacobian (the camera's parameters and every view's pose) gives the normal matrix;
// eliminating each view's pose block (its Schur complement) leaves the inverse of the parameters'
// marginal covariance, which the residual variance scales. A point seen at a pixel, at the views'
// typical distance, is projected through that covariance (with the camera's frame held up to a
// turn, the distance does not change the result; it is reported); what a small turn of the camera explains
// is left out (a turn and a shift of the principal point are nearly the same thing, and the
// comparisons of two cameras allow it too). Each pixel's value is the root mean square of the
// move, in pixels. A systematic error (a bent target, a biased detector) is not in it.
class ProjectionUncertainty {
public:
    // Set-up; the views' poses must be those of the solve.
    ProjectionUncertainty(CameraModel const& camera, int model, std::vector<AssessedView> const& views,
                          ModelValidity const& validity, PixelGrid const& grid);

    // Whether the views determine every parameter; otherwise why not.
    bool reliable() const { return problem_.empty(); }
    std::string const& problem() const { return problem_; }

    // Per grid pixel, NaN where the model gives no ray.
    std::vector<double> const& perPixel() const { return perPixel_; }
    Spread const& central() const { return central_; }
    cv::Point2d worstPixel() const { return worstPixel_; }  // of the whole grid

    // The solved parameters' standard deviations and covariance (fx, fy, cx, cy, distortion terms).
    std::vector<std::pair<std::string, double>> const& deviations() const { return deviations_; }
    cv::Mat const& covariance() const { return covariance_; }
    double residualSigmaPx() const { return residualSigma_; }  // per coordinate
    double typicalDistance() const { return distance_; }       // metres, median over the views
    // Combinations of the parameters the views do not determine at all, left out of the covariance.
    int undeterminedDirections() const { return undetermined_; }

private:
    std::string problem_;
    std::vector<double> perPixel_;
    Spread central_;
    cv::Point2d worstPixel_;
    std::vector<std::pair<std::string, double>> deviations_;
    cv::Mat covariance_;
    double residualSigma_ = 0;
    double distance_ = 0;
    int undetermined_ = 0;
};

}  // namespace batch::assessment
