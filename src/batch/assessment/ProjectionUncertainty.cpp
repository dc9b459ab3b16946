#include "assessment/ProjectionUncertainty.h"

#include "assessment/LensModel.h"

#include <opencv2/calib3d.hpp>

#include <cfloat>
#include <cmath>

namespace batch::assessment {
namespace {

// projectWithJacobian's columns: rotation 3, translation 3, fx fy, cx cy, then distortion.
constexpr int POSE_COLUMNS = 6;
constexpr int INTRINSIC_COLUMN = 6;

// The columns of the solved parameters, in their order.
cv::Mat parameterColumns(cv::Mat const& jacobian, int parameters) {
    return jacobian.colRange(INTRINSIC_COLUMN, INTRINSIC_COLUMN + parameters);
}

}  // namespace

ProjectionUncertainty::ProjectionUncertainty(CameraModel const& camera, int model,
                                             std::vector<AssessedView> const& views, ModelValidity const& validity,
                                             PixelGrid const& grid)
    : perPixel_(grid.pixels().size(), std::numeric_limits<double>::quiet_NaN()) {
    int const p = solvedParameterCount(camera, model);

    // The normal matrix with every pose eliminated, and the residuals.
    cv::Mat reduced = cv::Mat::zeros(p, p, CV_64F);
    double squares = 0;
    long points = 0;
    std::vector<double> distances;
    for (AssessedView const& view : views) {
        if (view.object.empty()) continue;
        std::vector<cv::Point2d> projected;
        cv::Mat jacobian;
        projectWithJacobian(camera, view.object, view.rvec, view.tvec, projected, jacobian);
        const cv::Mat Jp = jacobian.colRange(0, POSE_COLUMNS), Ji = parameterColumns(jacobian, p);
        const cv::Mat V = Jp.t() * Jp, W = Ji.t() * Jp;
        cv::Mat Vinverse;
        if (cv::invert(V, Vinverse, cv::DECOMP_CHOLESKY) == 0) cv::invert(V, Vinverse, cv::DECOMP_SVD);
        reduced += Ji.t() * Ji - W * Vinverse * W.t();
        for (size_t i = 0; i < view.image.size(); ++i) {
            const cv::Point2d r = view.image[i] - projected[i];
            squares += r.dot(r);
        }
        points += static_cast<long>(view.image.size());
        cv::Point3d centroid(0, 0, 0);
        for (cv::Point3d const& o : view.object) centroid += o;
        centroid *= 1.0 / view.object.size();
        cv::Matx33d R;
        cv::Rodrigues(view.rvec, R);
        distances.push_back((R * cv::Vec3d(centroid) + view.tvec)[2]);
    }
    distance_ = distances.empty() ? 1.0 : medianOf(distances);
    long const freedom = 2 * points - p - POSE_COLUMNS * static_cast<long>(views.size());
    if (freedom <= 0) {
        problem_ = "too few points for the parameters the model solves";
        return;
    }
    residualSigma_ = std::sqrt(squares / freedom);

    // Inverse of the reduced matrix, its columns scaled to unit diagonal first.
    cv::Mat scale(p, 1, CV_64F);
    for (int i = 0; i < p; ++i) {
        double const d = reduced.at<double>(i, i);
        if (!(d > 0)) {
            problem_ = "the views do not determine " + parameterName(i, camera.fisheye);
            return;
        }
        scale.at<double>(i) = 1 / std::sqrt(d);
    }
    const cv::Mat scaling = cv::Mat::diag(scale);
    const cv::Mat normalised = scaling * reduced * scaling;
    // Directions the views do not determine at all are left out, as the solver leaves them: it
    // drops those whose singular value is at most 2 DBL_EPSILON times their sum (the rational
    // model's k1..k6 often trade off so).
    cv::Mat values, vectors;
    cv::eigen(normalised, values, vectors);
    double const cut = 2 * DBL_EPSILON * cv::sum(values)[0];
    cv::Mat inverse = cv::Mat::zeros(p, p, CV_64F);
    for (int k = 0; k < p; ++k) {
        double const value = values.at<double>(k);
        if (value <= cut) {
            ++undetermined_;
            continue;
        }
        const cv::Mat v = vectors.row(k).t();
        inverse += v * v.t() / value;
    }
    if (undetermined_ == p) {
        problem_ = "the views determine none of the parameters";
        return;
    }
    covariance_ = scaling * inverse * scaling * (residualSigma_ * residualSigma_);
    for (int i = 0; i < p; ++i)
        deviations_.emplace_back(parameterName(i, camera.fisheye), std::sqrt(covariance_.at<double>(i, i)));

    // The projection of a point at every grid pixel: its derivatives by the parameters and by a
    // turn of the camera.
    std::vector<cv::Point3d> rays;
    std::vector<size_t> at;
    for (size_t i = 0; i < grid.pixels().size(); ++i) {
        const std::optional<cv::Point2d> ray = validity.rayOf(grid.pixels()[i]);
        if (!ray) continue;
        rays.emplace_back(ray->x * distance_, ray->y * distance_, distance_);
        at.push_back(i);
    }
    if (rays.empty()) return;
    std::vector<cv::Point2d> projected;
    cv::Mat jacobian;
    projectWithJacobian(camera, rays, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), projected, jacobian);
    const cv::Mat A = parameterColumns(jacobian, p), B = jacobian.colRange(0, 3);
    // The turn that best explains a change of the parameters over the central pixels.
    cv::Mat BtB = cv::Mat::zeros(3, 3, CV_64F), BtA = cv::Mat::zeros(3, p, CV_64F);
    for (size_t k = 0; k < at.size(); ++k) {
        if (!grid.central(at[k])) continue;
        const cv::Mat b = B.rowRange(2 * static_cast<int>(k), 2 * static_cast<int>(k) + 2);
        const cv::Mat a = A.rowRange(2 * static_cast<int>(k), 2 * static_cast<int>(k) + 2);
        BtB += b.t() * b;
        BtA += b.t() * a;
    }
    cv::Mat turn = cv::Mat::zeros(3, p, CV_64F);
    if (cv::determinant(BtB) > 0) cv::solve(BtB, BtA, turn, cv::DECOMP_CHOLESKY);
    const cv::Mat M = A - B * turn;
    double worst = -1;
    for (size_t k = 0; k < at.size(); ++k) {
        const cv::Mat m = M.rowRange(2 * static_cast<int>(k), 2 * static_cast<int>(k) + 2);
        const cv::Mat moved = m * covariance_ * m.t();
        double const value = std::sqrt(std::max(0.0, cv::trace(moved)[0]));
        perPixel_[at[k]] = value;
        if (value > worst) {
            worst = value;
            worstPixel_ = grid.pixels()[at[k]];
        }
    }
    central_ = grid.centralSpread(perPixel_);
}

}  // namespace batch::assessment
