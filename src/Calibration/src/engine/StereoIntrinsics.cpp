#include "engine/StereoIntrinsics.h"

#include "JSON.h"
#include "Log.h"

#include <utility>

namespace StereoIntrinsics {

namespace {

// A single-camera result solved with the rational or full model has 14 coefficients.
bool isRational(cv::Mat const& distortion) { return distortion.cols > 13; }

// The solver takes a camera matrix of another size as the identity and distortion of another
// shape as none, so such results are refused rather than solved with intrinsics they do not hold.
bool isCameraMatrix(cv::Mat const& camera) { return camera.rows == 3 && camera.cols == 3 && camera.channels() == 1; }

bool isDistortionRow(cv::Mat const& distortion) { return distortion.rows == 1 && distortion.channels() == 1; }

// A result of the fisheye model names it ("model": "fisheye"); its four coefficients are not the
// pinhole model's first four, so it is refused by name.
bool namesFisheye(JSON& result) {
    try {
        return result.readString("model") == "fisheye";
    } catch (std::exception const&) {
        return false;  // the pinhole models' results name none
    }
}

// The refusal of a result whose matrices the solve cannot use; none when both are usable.
std::optional<float> refusalOf(cv::Mat const& camera, cv::Mat const& distortion, std::string const& source) {
    if (!isCameraMatrix(camera)) {
        Log::error("ERROR: The camera matrix of '%s' is not 3 x 3. Stereo calibration cannot be processed.",
                   source.c_str());
        return -1.0f;
    }
    if (!isDistortionRow(distortion)) {
        Log::error(
            "ERROR: The distortion coefficients of '%s' are not one row. Stereo calibration cannot be processed.",
            source.c_str());
        return -1.0f;
    }
    return std::nullopt;
}

// The optional "targetShape" of a result: true with `shape` empty when there is none, or filled
// with its three values; false (logged) when it is not three finite values.
bool readShape(JSON& result, std::string const& source, std::vector<double>& shape) {
    shape.clear();
    if (!result.contains("targetShape")) return true;
    const cv::Mat stored = result.readStoredMat("targetShape");
    cv::Mat values;
    if (stored.total() == 3 && stored.channels() == 1) stored.convertTo(values, CV_64F);
    if (values.empty() || !cv::checkRange(values)) {
        Log::error(
            "ERROR: The target's shape in '%s' is not three finite values. Stereo calibration cannot be processed.",
            source.c_str());
        return false;
    }
    shape.assign(values.begin<double>(), values.end<double>());
    if (shape[0] == 0 && shape[1] == 0 && shape[2] == 0) shape.clear();
    return true;
}

}  // namespace

std::vector<double> commonShape(Matrices const& matrices) {
    if (matrices.leftShape.empty() && matrices.rightShape.empty()) return {};
    std::vector<double> mean(3, 0.0);
    for (std::vector<double> const* shape : {&matrices.leftShape, &matrices.rightShape})
        for (size_t k = 0; k < shape->size() && k < 3; ++k) mean[k] += (*shape)[k] / 2;
    return mean;
}

Reading read(std::string const& left, std::string const& right, bool fromFiles) {
    JSON leftResult, rightResult;
    if (fromFiles) {
        if (!leftResult.load(left)) {
            Log::error("Cannot open file: %s", left.c_str());
            return {std::nullopt, 0.0f};
        }
        if (!rightResult.load(right)) {
            Log::error("Cannot open file: %s", right.c_str());
            return {std::nullopt, 0.0f};
        }
    } else {
        leftResult.fromJson(left);
        rightResult.fromJson(right);
    }

    for (auto const& [result, source] : {std::pair{&leftResult, &left}, std::pair{&rightResult, &right}}) {
        if (namesFisheye(*result)) {
            Log::error(
                "ERROR: '%s' holds a fisheye camera, which the stereo solve does not take (rational or full "
                "model only). Stereo calibration cannot be processed.",
                source->c_str());
            return {std::nullopt, -1.0f};
        }
    }
    // Entries other than those a result file holds are refused.
    Matrices matrices{leftResult.readStoredMat("cameraMatrix"),
                      leftResult.readStoredMat("distCoefs"),
                      rightResult.readStoredMat("cameraMatrix"),
                      rightResult.readStoredMat("distCoefs"),
                      {},
                      {}};
    for (auto const& [distortion, source] :
         {std::pair{&matrices.leftDistortion, &left}, std::pair{&matrices.rightDistortion, &right}}) {
        if (!isRational(*distortion)) {
            Log::error("ERROR: The calibration model of '%s' is not rational. Stereo calibration cannot be processed.",
                       source->c_str());
            return {std::nullopt, -1.0f};
        }
    }
    if (auto const refusal = refusalOf(matrices.leftCamera, matrices.leftDistortion, left))
        return {std::nullopt, *refusal};
    if (auto const refusal = refusalOf(matrices.rightCamera, matrices.rightDistortion, right)) {
        return {std::nullopt, *refusal};
    }
    if (!readShape(leftResult, left, matrices.leftShape) || !readShape(rightResult, right, matrices.rightShape))
        return {std::nullopt, -1.0f};
    return {std::move(matrices), 0.0f};
}

}  // namespace StereoIntrinsics
