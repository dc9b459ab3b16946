/*
 * Measures how firmly the views fix the camera: random halves of them are solved separately, and
 * the two cameras of a split are compared by where they place the same rays. The constructor draws
 * all halves, solves them in parallel, compares them in pairs and takes medians over the splits.
 * Halves 2s and 2s + 1 belong to split s, and the lists of cameras and failures share that index.
 * A failed solve costs its split; only when no split is left does the whole validation end with a
 * skip reason.
 */
#include "assessment/CrossValidation.h"

#include "FisheyeModel.h"
#include "assessment/LensModel.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

namespace batch::assessment {
namespace {

// Distortion terms of cv::calibrateCamera's result for the model's flags.
int termsFor(int flags) {
    // Tested from the longest row down, as the flags can be combined: tilted together with
    // rational still means 14 terms.
    if (flags & cv::CALIB_TILTED_MODEL) return 14;
    if (flags & cv::CALIB_THIN_PRISM_MODEL) return 12;
    if (flags & cv::CALIB_RATIONAL_MODEL) return 8;
    return 5;
}

// One half of a fisheye camera's views solved by cv::fisheye from the whole solve's camera, with
// the whole solve's flags but the conditioning check (the whole set passed it).
CameraModel solveFisheyeHalf(CameraModel const& camera, std::vector<AssessedView> const& half) {
    std::vector<std::vector<cv::Point3d>> object;
    std::vector<std::vector<cv::Point2d>> image;
    for (AssessedView const& view : half) {
        object.push_back(view.object);
        image.push_back(view.image);
    }
    // Copies of a cv::Mat share their data and the solver writes its result into K and dist.
    // Without the clones, halves solved at the same time would overwrite the camera they all start
    // from.
    cv::Mat K = camera.K.clone(), dist = camera.dist.clone();
    cv::fisheye::calibrate(
        object, image, camera.size, K, dist, cv::noArray(), cv::noArray(),
        cv::fisheye::CALIB_USE_INTRINSIC_GUESS | cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_FIX_SKEW,
        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-10));
    return {K, dist, camera.size, true};
}

// One half solved by OpenCV's solver from the whole solve's camera as its starting point.
CameraModel solveWithOpenCV(CameraModel const& camera, int model, std::vector<AssessedView> const& half) {
    if (camera.fisheye) return solveFisheyeHalf(camera, half);
    int const flags = solverFlags(model);
    std::vector<std::vector<cv::Point3f>> object;
    std::vector<std::vector<cv::Point2f>> image;
    for (AssessedView const& view : half) {
        // cv::calibrateCamera takes its points in single precision, hence the conversion.
        object.emplace_back(view.object.begin(), view.object.end());
        image.emplace_back(view.image.begin(), view.image.end());
    }
    cv::Mat K = camera.K.clone();
    cv::Mat dist = cv::Mat::zeros(1, termsFor(flags), CV_64F);
    cv::Mat given;
    camera.dist.reshape(1, 1).convertTo(given, CV_64F);
    // Copies the terms both rows have. Five given terms in an eight-term model leave the last
    // three at zero; surplus terms are dropped.
    for (int i = 0; i < dist.cols && i < given.cols; ++i) dist.at<double>(i) = given.at<double>(i);
    std::vector<cv::Mat> rvecs, tvecs;
    cv::calibrateCamera(object, image, camera.size, K, dist, rvecs, tvecs, flags | cv::CALIB_USE_INTRINSIC_GUESS,
                        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-7));
    return {K, dist, camera.size};
}

}  // namespace

// Sends each grid pixel out as a ray through the first camera, finds the turn with which the
// second camera images those rays closest to the same pixels, and reports the distances that
// remain. The turn is taken out because the poses of the views can absorb it, so it tells nothing
// about the lens.
CameraDifference compareCameras(ModelValidity const& first, ModelValidity const& second, PixelGrid const& grid) {
    CameraDifference difference;
    // NaN marks a pixel without a comparison; zero would read as perfect agreement.
    difference.perPixel.assign(grid.pixels().size(), std::numeric_limits<double>::quiet_NaN());
    std::vector<cv::Point3d> rays;
    // Rays are packed without gaps, and this leads back to the grid: if pixels 0, 2 and 3 have
    // rays, ray 1 belongs to pixel 2.
    std::vector<size_t> at;
    for (size_t i = 0; i < grid.pixels().size(); ++i) {
        const std::optional<cv::Point2d> ray = first.rayOf(grid.pixels()[i]);
        if (!ray) continue;
        rays.emplace_back(ray->x, ray->y, 1.0);
        at.push_back(i);
    }
    CameraModel const& b = second.camera();
    cv::Vec3d rvec(0, 0, 0);
    if (rays.empty()) return difference;
    std::vector<cv::Point2d> projected;
    cv::Mat jacobian;
    // Gauss-Newton on the turn, over the central pixels both cameras see.
    for (int iteration = 0; iteration < 10; ++iteration) {
        projectWithJacobian(b, rays, rvec, cv::Vec3d(0, 0, 0), projected, jacobian);
        cv::Matx33d R;
        cv::Rodrigues(rvec, R);
        cv::Mat JtJ = cv::Mat::zeros(3, 3, CV_64F), Jte = cv::Mat::zeros(3, 1, CV_64F);
        for (size_t k = 0; k < rays.size(); ++k) {
            if (!grid.central(at[k])) continue;
            const cv::Vec3d turned = R * cv::Vec3d(rays[k].x, rays[k].y, rays[k].z);
            // Tested anew in each iteration because R changes. A ray behind the second camera or
            // outside the range of its model has no meaningful projection and would pull the turn
            // off.
            if (turned[2] <= 0 || !second.rayValid({turned[0] / turned[2], turned[1] / turned[2]})) continue;
            // Each ray has two rows, x and y, so ray 5 has rows 10 and 11; the first three columns
            // are the derivatives by the turn.
            const cv::Mat J = jacobian.rowRange(2 * static_cast<int>(k), 2 * static_cast<int>(k) + 2).colRange(0, 3);
            const cv::Point2d e = projected[k] - grid.pixels()[at[k]];
            JtJ += J.t() * J;
            Jte += J.t() * cv::Mat(cv::Vec2d(e.x, e.y));
        }
        // Without a usable central ray the matrix is all zeros; the turn reached so far is kept
        // instead of solving a singular system.
        if (cv::determinant(JtJ) <= 0) break;
        cv::Mat step;
        cv::solve(JtJ, -Jte, step, cv::DECOMP_CHOLESKY);
        rvec += cv::Vec3d(step);
        if (cv::norm(step) < 1e-12) break;
    }
    // The last projection in the loop was made before the final step, so the rays are projected
    // again with the finished turn.
    projectThrough(b, rays, rvec, cv::Vec3d(0, 0, 0), projected);
    cv::Matx33d R;
    cv::Rodrigues(rvec, R);
    for (size_t k = 0; k < rays.size(); ++k) {
        const cv::Vec3d turned = R * cv::Vec3d(rays[k].x, rays[k].y, rays[k].z);
        // The same test as in the fit, but now for the whole grid, central or not.
        if (turned[2] <= 0 || !second.rayValid({turned[0] / turned[2], turned[1] / turned[2]})) continue;
        const cv::Point2d e = projected[k] - grid.pixels()[at[k]];
        difference.perPixel[at[k]] = std::hypot(e.x, e.y);
    }
    difference.rotation = rvec;
    difference.central = grid.centralSpread(difference.perPixel);
    return difference;
}

CrossValidation::CrossValidation(CameraModel const& camera, int model, std::vector<AssessedView> const& views,
                                 PixelGrid const& grid, Options const& options) {
    // A minimum of 5 a half needs 10 views; an odd count such as 11 is split into 5 and 6.
    size_t const needed = 2 * static_cast<size_t>(std::max(1, options.minimumHalf));
    if (options.splits <= 0) {
        skipReason_ = "not asked for";
        return;
    }
    if (views.size() < needed) {
        skipReason_ =
            "too few views to split: " + std::to_string(views.size()) + " kept, " + std::to_string(needed) + " needed";
        return;
    }
    const HalfSolver solver = options.solver ? options.solver : HalfSolver(solveWithOpenCV);
    // One generator serves all splits, so they differ from each other yet repeat from run to run.
    // All drawing is done before the parallel part, where the timing of threads could change the
    // order.
    cv::RNG random(options.seed);
    std::vector<std::vector<size_t>> halves;
    for (int s = 0; s < options.splits; ++s) {
        std::vector<size_t> order(views.size());
        std::iota(order.begin(), order.end(), 0);
        // A Fisher-Yates shuffle. The upper bound of uniform is exclusive, so the + 1 lets an
        // entry stay in place.
        for (size_t i = order.size() - 1; i > 0; --i)
            std::swap(order[i], order[random.uniform(0, static_cast<int>(i) + 1)]);
        halves.emplace_back(order.begin(), order.begin() + order.size() / 2);
        halves.emplace_back(order.begin() + order.size() / 2, order.end());
    }
    // Every half solved on its own, at once; a half that cannot be solved leaves its split out.
    std::vector<std::optional<ModelValidity>> cameras(halves.size());
    std::vector<std::string> failures(halves.size());
    cv::parallel_for_(cv::Range(0, static_cast<int>(halves.size())), [&](cv::Range const& range) {
        for (int h = range.start; h < range.end; ++h) {
            try {
                std::vector<AssessedView> half;
                for (size_t i : halves[h]) half.push_back(views[i]);
                // Each task writes only to its own index, so no lock is needed. The validity of
                // the camera is worked out here too, inside the parallel part.
                cameras[h].emplace(solver(camera, model, half));
            } catch (std::exception const& e) {
                failures[h] = e.what();
            }
        }
    });
    std::vector<std::vector<double>> maps;
    double worst = 0;
    std::string lastFailure;
    for (size_t s = 0; s + 1 < halves.size(); s += 2) {
        if (!cameras[s] || !cameras[s + 1]) {
            // Takes the first half's message if that half failed, otherwise the second's; the last
            // failed split is the one reported.
            lastFailure = failures[s].empty() ? failures[s + 1] : failures[s];
            continue;
        }
        CameraDifference difference = compareCameras(*cameras[s], *cameras[s + 1], grid);
        // Skipped before anything is stored, so that splitMedians_ and maps keep the same length.
        if (difference.central.samples == 0) continue;
        splitMedians_.push_back(difference.central.medianPx);
        worst = std::max(worst, difference.central.worstPx);
        maps.push_back(std::move(difference.perPixel));
    }
    if (maps.empty()) {
        skipReason_ = "no split could be solved" + (lastFailure.empty() ? std::string() : ": " + lastFailure);
        return;
    }
    perPixel_.assign(grid.pixels().size(), std::numeric_limits<double>::quiet_NaN());
    for (size_t i = 0; i < perPixel_.size(); ++i) {
        std::vector<double> values;
        for (auto const& map : maps) values.push_back(map[i]);
        perPixel_[i] = medianOf(values);
    }
    // The median over the splits of their medians; the worst of the map of per-pixel medians, which
    // one split's poorly covered corner does not decide alone.
    const Spread map = grid.centralSpread(perPixel_);
    central_.medianPx = medianOf(splitMedians_);
    central_.worstPx = map.worstPx;
    central_.samples = map.samples;
    // If five splits show 0.2, 0.3, 0.25, 4.0 and 0.2 at a central pixel, the map holds 0.25
    // there, while this figure is at least 4.0.
    largestPx_ = worst;
}

}  // namespace batch::assessment
