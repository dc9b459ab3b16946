/*
 * Finds how far out a lens model maps rays to pixels one to one, and inverts the model within that
 * range. The constructor walks evenly spaced directions outwards and keeps, for each, the radius
 * where the model fails and the radius where the walk ended. The end points of the walks also form
 * the polygons behind the two masks and the invalid share. rayOf then draws on the mask, both
 * radii and the distortion to search for a pixel's ray. The queries change no state, and the
 * camera's matrices are cloned, so later changes to the caller's have no effect here.
 */
#include "assessment/ModelValidity.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace batch::assessment {
namespace {

constexpr double FAR_RADIUS = 20;  // normalised; 87 degrees off the axis
// A fisheye lens images rays up to and beyond 90 degrees off the axis; the walk ends at 89.94.
constexpr double FAR_FISHEYE_RADIUS = 1000;

bool outside(cv::Point2d pixel, cv::Size size, double margin) {
    // Pixel centres lie at whole coordinates, so the last one is at width - 1: with a margin of 2,
    // a frame 1920 wide is left below -2 or above 1921.
    return pixel.x < -margin || pixel.y < -margin || pixel.x > size.width - 1 + margin ||
           pixel.y > size.height - 1 + margin;
}

// A boundary point brought within a few frame diagonals of the principal point along its ray,
// which polygon filling needs.
cv::Point boundaryPoint(cv::Point2d pixel, cv::Point2d centre, cv::Size size) {
    double const reach = 4.0 * std::hypot(size.width, size.height);
    const cv::Point2d offset = pixel - centre;
    double const length = std::hypot(offset.x, offset.y);
    const cv::Point2d bounded = length > reach ? centre + offset * (reach / length) : pixel;
    // The factor 16 must match the shift of 4 given to cv::fillPoly: 10.5 is stored as 168.
    return {cvRound(bounded.x * 16), cvRound(bounded.y * 16)};  // 4 fractional bits
}

}  // namespace

char const* breakdownName(ModelValidity::Breakdown breakdown) {
    switch (breakdown) {
        case ModelValidity::Breakdown::Pole: return "its rational denominator reaches zero";
        case ModelValidity::Breakdown::Fold: return "it folds back";
        case ModelValidity::Breakdown::NoReach: return "it never reaches the frame's edge";
        default: return "it holds";
    }
}

ModelValidity::ModelValidity(CameraModel const& camera, int directions)
    : camera_{camera.K.clone(), camera.dist.clone(), camera.size, camera.fisheye},
      distortion_(camera),
      far_(camera.fisheye ? FAR_FISHEYE_RADIUS : FAR_RADIUS),
      limits_(std::max(directions, 8)),
      reach_(limits_.size()) {
    double const focal = 0.5 * (camera.K.at<double>(0, 0) + camera.K.at<double>(1, 1));
    double const step = 0.5 / focal;  // half a pinhole pixel
    double const margin = 2;
    const cv::Point2d centre(camera.K.at<double>(0, 2), camera.K.at<double>(1, 2));
    double nearest = std::numeric_limits<double>::infinity();
    std::vector<cv::Point> imageBoundary, idealBoundary;
    for (size_t j = 0; j < limits_.size(); ++j) {
        double const angle = 2 * CV_PI * j / limits_.size();
        const cv::Point2d direction(std::cos(angle), std::sin(angle));
        double r = 0, previous = 0;
        Breakdown cause = Breakdown::None;
        cv::Point2d distorted(0, 0);
        for (;;) {
            // Steps stay constant up to radius 1 and then grow with the radius, so the far limit
            // is reached in few steps: at a focal length of 1000 the step is 0.0005 near the axis
            // and 0.005 at radius 10.
            double const next = r + step * std::max(1.0, r);
            if (next > far_) {
                if (!outside(toPixel(camera_, distorted), camera.size, margin)) cause = Breakdown::NoReach;
                break;
            }
            // Tested before apply, which divides by this denominator.
            if (distortion_.denominator(next * next) <= 1e-9) {
                cause = Breakdown::Pole;
                break;
            }
            const cv::Point2d d = distortion_.apply(direction * next);
            double const rho = std::hypot(d.x, d.y);
            // A radius that merely stands still counts as a fold too, since two rays would then
            // share a distorted radius.
            if (rho <= previous) {
                cause = Breakdown::Fold;
                break;
            }
            // Updated only after the checks, so after a breakdown r and distorted still describe
            // the last step that held.
            r = next, previous = rho, distorted = d;
            // Both pixels must be out because each mask is drawn from one of them. Under barrel
            // distortion the pinhole pixel leaves first and the walk has to go on for the
            // distorted one.
            if (outside(toPixel(camera_, direction * r), camera.size, margin) &&
                outside(toPixel(camera_, distorted), camera.size, margin))
                break;
        }
        // Infinity lets rayValid accept rays beyond the end of a walk that met no breakdown, while
        // reach_ keeps the finite radius that rayOf needs to start its search.
        limits_[j] = cause == Breakdown::None ? std::numeric_limits<double>::infinity() : r;
        reach_[j] = r;
        if (cause != Breakdown::None && r * focal < nearest) {
            nearest = r * focal;
            breakdown_ = cause;
        }
        imageBoundary.push_back(boundaryPoint(toPixel(camera_, distorted), centre, camera.size));
        idealBoundary.push_back(boundaryPoint(toPixel(camera_, direction * r), centre, camera.size));
    }
    if (breakdown_ != Breakdown::None) breakdownRadiusPx_ = nearest;

    imageMask_ = cv::Mat::zeros(camera.size, CV_8U);
    idealMask_ = cv::Mat::zeros(camera.size, CV_8U);
    // With no breakdown the masks are filled whole, as the straight edges between neighbouring end
    // points could cut off a corner of the frame.
    if (breakdown_ == Breakdown::None) {
        imageMask_.setTo(255);
        idealMask_.setTo(255);
    } else {
        cv::fillPoly(imageMask_, std::vector<std::vector<cv::Point>>{imageBoundary}, cv::Scalar(255), cv::LINE_8, 4);
        cv::fillPoly(idealMask_, std::vector<std::vector<cv::Point>>{idealBoundary}, cv::Scalar(255), cv::LINE_8, 4);
    }
    cv::Mat both;
    // A pixel counts as valid only where both masks hold, so a loss in either image adds to the
    // share.
    cv::bitwise_and(imageMask_, idealMask_, both);
    invalidShare_ = 1.0 - static_cast<double>(cv::countNonZero(both)) / std::max(1, camera.size.area());
}

// Takes the smaller limit of the two walked directions around the angle, so a breakdown in one
// also bounds the rays between them. With 180 directions, -90 degrees becomes 270 and position
// 135, between directions 135 and 136; the last direction wraps round to the first.
double ModelValidity::limitAt(double angle) const {
    double const position = (angle < 0 ? angle + 2 * CV_PI : angle) / (2 * CV_PI) * limits_.size();
    size_t const below = static_cast<size_t>(std::floor(position)) % limits_.size();
    size_t const above = (below + 1) % limits_.size();
    return std::min(limits_[below], limits_[above]);
}

// Takes the larger end radius of the two neighbours; rayOf caps it with limitAt to get its first
// upper bound.
double ModelValidity::reachAt(double angle) const {
    double const position = (angle < 0 ? angle + 2 * CV_PI : angle) / (2 * CV_PI) * reach_.size();
    size_t const below = static_cast<size_t>(std::floor(position)) % reach_.size();
    return std::max(reach_[below], reach_[(below + 1) % reach_.size()]);
}

bool ModelValidity::rayValid(cv::Point2d ideal) const {
    return std::hypot(ideal.x, ideal.y) <= limitAt(std::atan2(ideal.y, ideal.x));
}

std::optional<cv::Point2d> ModelValidity::rayOf(cv::Point2d pixel) const {
    const cv::Point ip(cvRound(pixel.x), cvRound(pixel.y));
    // The mask can only be asked about pixels inside the frame; those outside go straight to the
    // search.
    if (ip.x >= 0 && ip.y >= 0 && ip.x < imageMask_.cols && ip.y < imageMask_.rows && !imageMask_.at<uchar>(ip))
        return std::nullopt;
    const cv::Point2d target = toNormalised(camera_, pixel);
    double const rho = std::hypot(target.x, target.y);
    // The principal point has no direction to divide out, and its ray is the axis itself.
    if (rho == 0) return cv::Point2d(0, 0);
    const cv::Point2d direction = target / rho;
    // Along the direction of the target the distorted radius grows with the ideal one, up to the
    // limit: bisect for the radius that reaches it, then polish in two dimensions (tangential and
    // thin-prism terms turn the ray a little).
    // The walk showed the radius growing up to its end; beyond it (between two walked directions)
    // step on while it still grows.
    double const angle = std::atan2(direction.y, direction.x);
    auto radiusAt = [this, direction](double r) {
        const cv::Point2d d = distortion_.apply(direction * r);
        return std::hypot(d.x, d.y);
    };
    double low = 0, high = std::min(limitAt(angle), reachAt(angle));
    double const step = 1.0 / camera_.K.at<double>(0, 0);
    while (radiusAt(high) < rho) {
        double const next = high + step * std::max(1.0, high);
        if (next > std::min(limitAt(angle), far_) || radiusAt(next) <= radiusAt(high)) return std::nullopt;
        // The old upper end becomes the lower one, so the target radius stays between low and high
        // for the bisection.
        low = high, high = next;
    }
    // Each pass halves the interval: a width of 1 falls below 1e-12 after 40 passes.
    for (int i = 0; i < 60 && high - low > 1e-12; ++i) {
        double const middle = 0.5 * (low + high);
        (radiusAt(middle) < rho ? low : high) = middle;
    }
    cv::Point2d p = direction * (0.5 * (low + high));
    for (int i = 0; i < 20; ++i) {
        const cv::Point2d error = distortion_.apply(p) - target;
        if (std::hypot(error.x, error.y) < 1e-12) break;
        double const h = 1e-7;
        // Central differences give the two columns of the distortion's Jacobian at p; the Newton
        // step below solves the 2 x 2 system with them, and stops where the determinant vanishes.
        const cv::Point2d dx =
            (distortion_.apply(p + cv::Point2d(h, 0)) - distortion_.apply(p - cv::Point2d(h, 0))) / (2 * h);
        const cv::Point2d dy =
            (distortion_.apply(p + cv::Point2d(0, h)) - distortion_.apply(p - cv::Point2d(0, h))) / (2 * h);
        double const det = dx.x * dy.y - dy.x * dx.y;
        if (std::abs(det) < 1e-15) break;
        p -= cv::Point2d((dy.y * error.x - dy.x * error.y) / det, (-dx.y * error.x + dx.x * error.y) / det);
    }
    const cv::Point2d error = distortion_.apply(p) - target;
    double const focal = camera_.K.at<double>(0, 0);
    // The polishing may stop early or carry p past the limit, so the result must land within a
    // thousandth of a pixel of the target and still be a valid ray.
    if (std::hypot(error.x, error.y) * focal > 1e-3 || !rayValid(p)) return std::nullopt;
    return p;
}

}  // namespace batch::assessment
