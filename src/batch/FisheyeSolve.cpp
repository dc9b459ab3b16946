/*
 * Calibrates fisheye cameras from circle centres, first each camera alone and then the pose
 * between two, and saves the result as JSON. The single solve repeats until OpenCV accepts the
 * remaining views, dropping the one its error message names each time. The pair solve takes the
 * finished intrinsics and leaves them unchanged. Both copy their points into the matrix layout
 * cv::fisheye takes and convert results to CV_64F.
 */
#include "FisheyeSolve.h"

#include "Calibrator.h"
#include "JSON.h"

#include <opencv2/calib3d.hpp>

#include <regex>
#include <stdexcept>

namespace batch {
namespace {

// Copies the points into one row of three-channel doubles: 20 points become 1 x 20, CV_64FC3.
cv::Mat objectMat(std::vector<cv::Point3d> const& object) { return cv::Mat(object, true).reshape(3, 1); }

cv::Mat imageMat(std::vector<cv::Point2d> const& points) { return cv::Mat(points, true).reshape(2, 1); }

// Stops after 200 iterations or once the change falls below 1e-12, whichever comes first.
cv::TermCriteria criteria() { return {cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 1e-12}; }

// The view OpenCV names in "CALIB_CHECK_COND - Ill-conditioned matrix for input array N".
bool illConditionedView(std::string const& message, size_t& index) {
    // The view number is available only in the text of the exception, so this pattern must match
    // OpenCV's wording. If it does not, the solve fails with that message instead of dropping a
    // view.
    static const std::regex pattern("Ill-conditioned matrix for input array ([0-9]+)");
    std::smatch match;
    if (!std::regex_search(message, match, pattern)) return false;
    index = std::stoul(match[1].str());
    return true;
}

}  // namespace

FisheyeSolution solveFisheye(std::vector<std::vector<cv::Point2d>> const& points,
                             std::vector<cv::Point3d> const& object, cv::Size size, size_t minimum,
                             std::function<void(size_t)> const& dropped) {
    FisheyeSolution solution;
    for (size_t v = 0; v < points.size(); ++v) solution.used.push_back(v);
    int const flags =
        cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_FIX_SKEW | cv::fisheye::CALIB_CHECK_COND;
    // Each retry has one view fewer, so the loop ends with a solution or an exception. The count
    // is checked before each solve, the first included.
    while (true) {
        if (solution.used.size() < minimum) {
            throw std::runtime_error(
                "too few views left for the fisheye solve: " + std::to_string(solution.used.size()) + ", at least " +
                std::to_string(minimum) + " needed");
        }
        // Rebuilt on every pass so that array i is always view used[i].
        std::vector<cv::Mat> objects, images;
        for (size_t v : solution.used) {
            objects.push_back(objectMat(object));
            images.push_back(imageMat(points[v]));
        }
        cv::Mat K, D;
        std::vector<cv::Mat> rvecs, tvecs;
        try {
            solution.rms = cv::fisheye::calibrate(objects, images, size, K, D, rvecs, tvecs, flags, criteria());
        } catch (cv::Exception const& e) {
            size_t index = 0;
            // An index outside the arrays just passed cannot be mapped to a view, so it counts as
            // an ordinary failure.
            if (!illConditionedView(e.what(), index) || index >= solution.used.size()) {
                throw std::runtime_error(e.what());
            }
            // OpenCV counts within the arrays it was given, so the index goes through `used`.
            // After view 1 of {0, 1, 2, 3} is dropped, array 1 of the next pass is view 2. The
            // callback must come before the erase, which shifts the entries.
            if (dropped) dropped(solution.used[index]);
            solution.used.erase(solution.used.begin() + static_cast<long>(index));
            continue;
        }
        K.convertTo(solution.camera.K, CV_64F);
        // Brings the four coefficients to a single row, 1 x 4, whatever orientation OpenCV
        // returned.
        D.reshape(1, 1).convertTo(solution.camera.dist, CV_64F);
        solution.camera.size = size;
        solution.camera.fisheye = true;
        return solution;
    }
}

// Entry v of `left` and `right` must be the same shot, with its centres in the order of `object`.
// R and T are assigned only after a successful solve; the return value is the rms.
double solveFisheyePair(std::vector<std::vector<cv::Point2d>> const& left,
                        std::vector<std::vector<cv::Point2d>> const& right, std::vector<cv::Point3d> const& object,
                        CameraModel const& leftCamera, CameraModel const& rightCamera, cv::Mat& R, cv::Mat& T) {
    std::vector<cv::Mat> objects, leftImages, rightImages;
    for (size_t v = 0; v < left.size() && v < right.size(); ++v) {
        objects.push_back(objectMat(object));
        leftImages.push_back(imageMat(left[v]));
        rightImages.push_back(imageMat(right[v]));
    }
    // stereoCalibrate takes the intrinsics as in-out arguments, so it gets clones and the callers'
    // cameras stay untouched.
    cv::Mat K1 = leftCamera.K.clone(), D1 = leftCamera.dist.clone(), K2 = rightCamera.K.clone(),
            D2 = rightCamera.dist.clone();
    cv::Mat rotation, translation;
    double rms = 0;
    try {
        rms = cv::fisheye::stereoCalibrate(objects, leftImages, rightImages, K1, D1, K2, D2, leftCamera.size, rotation,
                                           translation, cv::fisheye::CALIB_FIX_INTRINSIC, criteria());
    } catch (cv::Exception const& e) {
        throw std::runtime_error(e.what());
    }
    rotation.convertTo(R, CV_64F);
    translation.reshape(1, 3).convertTo(T, CV_64F);
    return rms;
}

// `right` decides whether this is a pair: when it is null, R and T are ignored. The image size is
// taken from the left camera alone.
bool saveFisheyeResult(std::string const& path, CameraModel const& left, double rms, CameraModel const* right,
                       cv::Mat const& R, cv::Mat const& T) {
    JSON document;
    document.addInt("sensor", right ? Calibrator::STEREO : Calibrator::MONOCULAR);
    document.addDouble("error", rms);
    document.addInt("imgWidth", left.size.width);
    document.addInt("imgHeight", left.size.height);
    document.addString("model", FISHEYE_MODEL_NAME);
    document.addMat("cameraMatrix", left.K);
    document.addMat("distCoefs", left.dist);
    if (right) {
        document.addMat("cameraMatrix2", right->K);
        document.addMat("distCoefs2", right->dist);
        document.addMat("R", R);
        document.addMat("T", T);
    }
    return document.save(path);
}

}  // namespace batch
