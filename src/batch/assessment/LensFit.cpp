/*
 * Compares a pinhole camera with a fisheye solve of the same views, to tell whether the fisheye
 * model would suit the lens better. The constructor measures the pinhole residuals first and pays
 * for the second solve only when the pinhole model breaks down within the frame. Both cameras are
 * measured about the same centre and with the same reach, which makes their figures comparable. An
 * early return leaves a skip reason, and suggestsFisheye decides from the stored figures alone.
 */
#include "assessment/LensFit.h"

#include "FisheyeModel.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>

namespace batch::assessment {
namespace {

// With a reach of 1000 px the inner band ends at 500 and the outer begins at 750; points between
// them count in neither, which keeps the bands distinct.
constexpr double INNER_SHARE = 0.5;  // of the reach
constexpr double OUTER_SHARE = 0.75;

// The farthest circle of the views from `centre`.
double reachOf(std::vector<AssessedView> const& views, cv::Point2d centre) {
    // Taken from the measured circles and not from the frame's corners, so the bands follow the
    // area the views cover.
    double reach = 0;
    for (AssessedView const& view : views) {
        for (cv::Point2d const& p : view.image) reach = std::max(reach, std::hypot(p.x - centre.x, p.y - centre.y));
    }
    return reach;
}

// The views solved with the fisheye model from the pinhole camera's matrix, or from cv::fisheye's
// own start when that fails; their poses are those of that solve.
CameraModel fisheyeSolve(CameraModel const& camera, std::vector<AssessedView>& views) {
    std::vector<std::vector<cv::Point3d>> object;
    std::vector<std::vector<cv::Point2d>> image;
    for (AssessedView const& view : views) {
        object.push_back(view.object);
        image.push_back(view.image);
    }
    int const flags = cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_FIX_SKEW;
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-10);
    std::vector<cv::Vec3d> rvecs, tvecs;
    cv::Mat K, dist;
    try {
        K = camera.K.clone();
        // Starts from zeros, since the pinhole distortion terms belong to a different formula.
        dist = cv::Mat::zeros(1, 4, CV_64F);
        cv::fisheye::calibrate(object, image, camera.size, K, dist, rvecs, tvecs,
                               flags | cv::fisheye::CALIB_USE_INTRINSIC_GUESS, criteria);
    } catch (cv::Exception const&) {
        // The failed attempt may have written to both, so they are emptied, and the guess flag is
        // left out. If this solve throws as well, the exception goes on to the constructor, which
        // turns it into a skip reason.
        K = cv::Mat();
        dist = cv::Mat();
        cv::fisheye::calibrate(object, image, camera.size, K, dist, rvecs, tvecs, flags, criteria);
    }
    // The old poses belong to the pinhole solve; residuals through the new camera need the poses
    // found with it.
    for (size_t v = 0; v < views.size() && v < rvecs.size(); ++v) {
        views[v].rvec = rvecs[v];
        views[v].tvec = tvecs[v];
    }
    CameraModel out{K, dist.reshape(1, 1), camera.size, true};
    out.dist.convertTo(out.dist, CV_64F);
    return out;
}

// The angle off the axis (degrees) of the ray the fisheye camera images at `pixel`: the first angle
// whose distorted angle reaches the pixel's.
double angleOffAxis(CameraModel const& camera, cv::Point2d pixel) {
    double const x = (pixel.x - camera.K.at<double>(0, 2)) / camera.K.at<double>(0, 0);
    double const y = (pixel.y - camera.K.at<double>(1, 2)) / camera.K.at<double>(1, 1);
    // The distance from the principal point in focal lengths is the distorted angle of the fisheye
    // model. Skew is left out because the solve fixes it.
    double const thetaD = std::hypot(x, y);
    cv::Mat const& k = camera.dist;
    // The step of 1e-4 radians, about 0.006 degrees, sets the accuracy. Without distortion a
    // distance of 1.0 gives about 57.3 degrees. Searching upwards finds the first crossing even
    // where the polynomial later turns back.
    for (double theta = 0; theta < CV_PI; theta += 1e-4) {
        double const t2 = theta * theta;
        double const d =
            theta *
            (1 + t2 * (k.at<double>(0) + t2 * (k.at<double>(1) + t2 * (k.at<double>(2) + t2 * k.at<double>(3)))));
        if (d >= thetaD) return theta * 180 / CV_PI;
    }
    // No angle reaches the pixel, so the end of the range stands for it.
    return 180;
}

// RMS of every residual of the views through the camera and their poses.
double overallRms(CameraModel const& camera, std::vector<AssessedView> const& views) {
    double squares = 0;
    size_t count = 0;
    for (AssessedView const& view : views) {
        std::vector<cv::Point2d> projected;
        projectThrough(camera, view.object, view.rvec, view.tvec, projected);
        for (size_t i = 0; i < view.image.size() && i < projected.size(); ++i) {
            const cv::Point2d e = view.image[i] - projected[i];
            squares += e.dot(e);
        }
        count += view.image.size();
    }
    // The mean is over points, not coordinates: errors of (3, 4) and (0, 0) give the root of 25 /
    // 2, about 3.54. No points give 0.
    return count ? std::sqrt(squares / count) : 0;
}

// An empty band gives NaN, as zero would look like a perfect fit.
double rms(double squares, int count) {
    return count > 0 ? std::sqrt(squares / count) : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

RadialResiduals radialResiduals(CameraModel const& camera, std::vector<AssessedView> const& views, cv::Point2d centre,
                                double reachPx) {
    RadialResiduals out;
    double inner = 0, outer = 0;
    for (AssessedView const& view : views) {
        std::vector<cv::Point2d> projected;
        projectThrough(camera, view.object, view.rvec, view.tvec, projected);
        for (size_t i = 0; i < view.image.size() && i < projected.size(); ++i) {
            const cv::Point2d e = view.image[i] - projected[i];
            // The measured point chooses the band, not the projected one, so a circle stays in its
            // band whichever camera is tested.
            double const r = std::hypot(view.image[i].x - centre.x, view.image[i].y - centre.y);
            if (r <= INNER_SHARE * reachPx) {
                inner += e.dot(e);
                ++out.innerPoints;
            } else if (r >= OUTER_SHARE * reachPx) {
                outer += e.dot(e);
                ++out.outerPoints;
            }
        }
    }
    out.innerRmsPx = rms(inner, out.innerPoints);
    out.outerRmsPx = rms(outer, out.outerPoints);
    return out;
}

LensFit::LensFit(CameraModel const& camera, std::vector<AssessedView> const& views, ModelValidity const& validity) {
    if (camera.fisheye) {
        skipReason_ = "the camera is solved with the fisheye model";
        return;
    }
    // The empty list passed when the comparison is switched off also ends here.
    if (views.size() < 3) {
        skipReason_ = "too few views";
        return;
    }
    // Both solves' points split about the pinhole camera's principal point, so that the bands
    // hold the same circles.
    const cv::Point2d centre(camera.K.at<double>(0, 2), camera.K.at<double>(1, 2));
    reach_ = reachOf(views, centre);
    solved_ = radialResiduals(camera, views, centre, reach_);
    solvedRms_ = overallRms(camera, views);
    solvedBreaksDown_ = !validity.validOverFrame();
    breakdownRadiusPx_ = validity.breakdownRadiusPx();
    // The advice needs a pinhole model that breaks down; the fisheye solve is spared otherwise.
    if (!solvedBreaksDown_) {
        skipReason_ = "the pinhole model holds over the whole frame";
        return;
    }
    // A copy, because fisheyeSolve replaces the poses.
    std::vector<AssessedView> refitted = views;
    try {
        fisheyeCamera_ = fisheyeSolve(camera, refitted);
    } catch (cv::Exception const& e) {
        skipReason_ = std::string("the fisheye solve of the same views failed: ") + e.err;
        return;
    }
    fisheye_ = radialResiduals(fisheyeCamera_, refitted, centre, reach_);
    fisheyeRms_ = overallRms(fisheyeCamera_, refitted);
    fisheyeHolds_ = ModelValidity(fisheyeCamera_).validOverFrame();
    cv::Size const size = camera.size;
    // The principal point need not be in the middle, so all four corners are tried and the widest
    // angle kept. Pixels count from zero: a width of 1920 ends at 1919.
    for (cv::Point2d const corner : {cv::Point2d(0, 0), cv::Point2d(size.width - 1, 0), cv::Point2d(0, size.height - 1),
                                     cv::Point2d(size.width - 1, size.height - 1)})
        cornerAngleDeg_ = std::max(cornerAngleDeg_, angleOffAxis(fisheyeCamera_, corner));
}

bool LensFit::suggestsFisheye() const {
    if (!compared()) return false;
    // All four conditions are needed: a lower fisheye RMS does not count for a narrow lens, for a
    // fisheye model that fails within the frame, or where the pinhole model holds.
    return cornerAngleDeg_ >= WIDE_DEG && fisheyeHolds_ && fisheyeRms_ <= FIT_SHARE * solvedRms_ && solvedBreaksDown_;
}

}  // namespace batch::assessment
