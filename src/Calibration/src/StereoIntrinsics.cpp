/*
 * Reads the camera matrix and distortion coefficients of two single-camera results, from files or
 * JSON text, and returns them only when both distortions have at least 14 columns.
 */
#include "StereoIntrinsics.h"

#include "JSON.h"
#include "Log.h"

#include <utility>

namespace StereoIntrinsics {

namespace {

// A single-camera result solved with the rational or full model has 14 coefficients.
bool isRational(cv::Mat const& distortion) { return distortion.cols > 13; }

}  // namespace

// The number is 0 both on success and for a file that cannot be opened, and -1 for a refused
// model, so only the matrices tell success. Malformed JSON raises instead.
Reading read(const std::string& left, const std::string& right, bool fromFiles) {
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

    Matrices matrices{leftResult.readMat("cameraMatrix"), leftResult.readMat("distCoefs"),
                      rightResult.readMat("cameraMatrix"), rightResult.readMat("distCoefs")};
    // A distCoefs entry that readMat refused is empty, with 0 columns, and so ends here too.
    for (const auto& [distortion, source] :
         {std::pair{&matrices.leftDistortion, &left}, std::pair{&matrices.rightDistortion, &right}}) {
        if (!isRational(*distortion)) {
            Log::error("ERROR: The calibration model of '%s' is not rational. Stereo calibration cannot be processed.",
                       source->c_str());
            return {std::nullopt, -1.0f};
        }
    }
    return {std::move(matrices), 0.0f};
}

}  // namespace StereoIntrinsics
