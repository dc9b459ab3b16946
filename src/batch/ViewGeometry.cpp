/*
 * Finds the sheet's pose in a view through an already solved camera, measures what the pose leaves
 * over, and turns the leftovers of all views into the spread of the camera's parameters. fitView
 * comes first, one call a view; overallRms and intrinsicDeviations then work on the list of its
 * results. The deviations also need the same object points and the same camera as those fits,
 * because the Jacobian is taken again at their poses while the noise comes from their stored
 * residuals.
 */
#include "ViewGeometry.h"

#include "AsymmetricGrid.h"
#include "FisheyeModel.h"

#include <opencv2/calib3d.hpp>

#include <cmath>

namespace batch {
namespace {

// The distortion terms each model solves, by index into the 14-term row.
std::vector<int> solvedDistortionTerms(int model, int available) {
    std::vector<int> terms;
    // The row's length caps the count: model 20 asks for 8 terms, but with a 1 x 5 row it gets 5,
    // so no column is read past the row.
    int const count = model == 30 ? 14 : model == 20 ? 8 : 5;
    for (int i = 0; i < count && i < available; ++i) terms.push_back(i);
    return terms;
}

char const* const DISTORTION_NAMES[] = {"k1", "k2", "p1", "p2", "k3", "k4",   "k5",
                                        "k6", "s1", "s2", "s3", "s4", "tauX", "tauY"};

}  // namespace

std::vector<cv::Point3d> gridPoints(cv::Size pattern, double hdist) {
    return AsymmetricGrid::objectPoints(pattern, static_cast<float>(hdist));
}

ViewFit fitView(std::vector<cv::Point3d> const& object, std::vector<cv::Point2d> const& image,
                CameraModel const& camera) {
    ViewFit fit;
    cv::Mat rvec, tvec;
    if (camera.fisheye) {
        // The pose of the centres' rays: cv::fisheye has no pose solver of its own.
        std::vector<cv::Point2d> rays;
        // With empty rotation and projection the points come back as rays on the plane one unit
        // ahead, which is why the solver below takes an identity matrix and no distortion.
        undistortThrough(camera, image, rays, cv::Mat(), cv::Mat());
        const cv::Mat eye = cv::Mat::eye(3, 3, CV_64F);
        cv::solvePnP(object, rays, eye, cv::Mat(), rvec, tvec, false, cv::SOLVEPNP_ITERATIVE);
        cv::solvePnPRefineLM(object, rays, eye, cv::Mat(), rvec, tvec);
    } else {
        cv::solvePnP(object, image, camera.K, camera.dist, rvec, tvec, false, cv::SOLVEPNP_ITERATIVE);
        // The refinement starts from the pose found just above, so the two calls cannot change
        // places.
        cv::solvePnPRefineLM(object, image, camera.K, camera.dist, rvec, tvec);
    }
    fit.rvec = cv::Vec3d(rvec);
    fit.tvec = cv::Vec3d(tvec);
    std::vector<cv::Point2d> projected;
    projectThrough(camera, object, fit.rvec, fit.tvec, projected);
    double sum = 0;
    for (size_t i = 0; i < image.size(); ++i) {
        fit.residuals.push_back(image[i] - projected[i]);
        sum += fit.residuals.back().dot(fit.residuals.back());
    }
    // The mean is over circles, not coordinates: a single residual of (3, 4) gives 5.
    fit.rms = image.empty() ? 0 : std::sqrt(sum / image.size());
    return fit;
}

double overallRms(std::vector<ViewFit> const& fits) {
    double sum = 0;
    size_t count = 0;
    for (ViewFit const& fit : fits) {
        for (cv::Point2d const& r : fit.residuals) sum += r.dot(r);
        // Squares are pooled before the root, so a view with more circles weighs more than it
        // would in a mean of the views' RMS.
        count += fit.residuals.size();
    }
    return count ? std::sqrt(sum / count) : 0;
}

std::vector<std::pair<std::string, double>> intrinsicDeviations(std::vector<cv::Point3d> const& object,
                                                                std::vector<ViewFit> const& fits,
                                                                CameraModel const& camera, int model) {
    if (camera.fisheye) return {};
    const std::vector<int> terms = solvedDistortionTerms(model, camera.dist.cols * camera.dist.rows);
    int const intrinsics = 4 + static_cast<int>(terms.size());
    int const parameters = intrinsics + 6 * static_cast<int>(fits.size());
    int const rows = 2 * static_cast<int>(object.size() * fits.size());
    // The noise estimate below divides by rows less parameters. One view of 44 circles with 5
    // terms has 88 rows against 4 + 5 + 6 = 15 unknowns.
    if (fits.empty() || rows <= parameters) return {};

    // Normal matrix J^T J, one view's rows at a time: intrinsic columns first, then 6 per view.
    cv::Mat normal = cv::Mat::zeros(parameters, parameters, CV_64F);
    double squares = 0;
    for (size_t v = 0; v < fits.size(); ++v) {
        cv::Mat projected, jacobian;
        cv::projectPoints(object, fits[v].rvec, fits[v].tvec, camera.K, camera.dist, projected, jacobian);
        // jacobian columns: rvec 3, tvec 3, f 2, c 2, distortion terms
        cv::Mat J = cv::Mat::zeros(jacobian.rows, parameters, CV_64F);
        jacobian.colRange(6, 10).copyTo(J.colRange(0, 4));
        for (size_t t = 0; t < terms.size(); ++t) jacobian.col(10 + terms[t]).copyTo(J.col(4 + static_cast<int>(t)));
        // A view's residuals depend on its own pose alone, so its six pose columns go to its own
        // block and the other views' blocks stay zero.
        jacobian.colRange(0, 6).copyTo(
            J.colRange(intrinsics + 6 * static_cast<int>(v), intrinsics + 6 * static_cast<int>(v) + 6));
        normal += J.t() * J;
        for (cv::Point2d const& r : fits[v].residuals) squares += r.dot(r);
    }
    cv::Mat covariance;
    // The SVD yields a pseudo-inverse even where the views leave some parameters nearly
    // undetermined.
    cv::invert(normal, covariance, cv::DECOMP_SVD);
    double const variance = squares / (rows - parameters);

    std::vector<std::pair<std::string, double>> deviations;
    char const* const names[] = {"fx", "fy", "cx", "cy"};
    for (int i = 0; i < intrinsics; ++i) {
        const std::string name = i < 4 ? names[i] : DISTORTION_NAMES[terms[i - 4]];
        // Rounding can push a tiny diagonal value below zero, which would make the root NaN.
        deviations.emplace_back(name, std::sqrt(std::max(0.0, covariance.at<double>(i, i) * variance)));
    }
    return deviations;
}

}  // namespace batch
