// Calibrator stereo solve: the pose of the right camera relative to the left from stereo
// snapshots, with both cameras' intrinsics taken from their single-camera results.
#include "Calibrator.h"

#include "JSON.h"
#include "Log.h"
#include "SolveInput.h"
#include "solver/StereoSolver.h"

#include <opencv2/calib3d.hpp>

#include <tuple>

namespace {

// The intrinsics are always fixed: they come from the two single-camera results.
int stereoFlags(int model) {
    switch (model) {
        case Calibrator::MODEL_FULL:
            return cv::CALIB_FIX_INTRINSIC | cv::CALIB_RATIONAL_MODEL | cv::CALIB_THIN_PRISM_MODEL |
                   cv::CALIB_TILTED_MODEL;
        case Calibrator::MODEL_RATIONAL: return cv::CALIB_FIX_INTRINSIC | cv::CALIB_RATIONAL_MODEL;
        default: return cv::CALIB_FIX_INTRINSIC;  // MODEL_CLASSIC and any other value
    }
}

// A single-camera result solved with the rational or full model has 14 coefficients.
bool isRational(cv::Mat const& distortion) { return distortion.cols > 13; }

// The solver takes a camera matrix of another size as the identity and distortion of another
// shape as none, so such results are refused rather than solved with intrinsics they do not hold.
bool isCameraMatrix(cv::Mat const& camera) { return camera.rows == 3 && camera.cols == 3 && camera.channels() == 1; }

bool isDistortionRow(cv::Mat const& distortion) { return distortion.rows == 1 && distortion.channels() == 1; }

}  // namespace

// The whole start step, the loading of both results included, holds detectionMutex: no other
// solve or add can come between the status test and the switch to STATUS_PROGRESS.
float Calibrator::ComputeCalibrationStereo(std::string const& left, std::string const& right, int const& model,
                                           bool const& fromFiles) {
    int previousStatus;
    std::tuple<cv::Mat, cv::Mat, cv::Mat, cv::Mat> earlier;  // the intrinsics a failed solve puts back
    {
        std::lock_guard<std::mutex> lock(detectionMutex);
        previousStatus = GetStatus();
        if (!mayStartSolveLocked(STEREO)) return -1.0f;

        JSON leftResult, rightResult;
        if (fromFiles) {
            if (!leftResult.load(left)) {
                Log::error("Cannot open file: %s", left.c_str());
                return 0.0f;
            }
            if (!rightResult.load(right)) {
                Log::error("Cannot open file: %s", right.c_str());
                return 0.0f;
            }
        } else {
            leftResult.fromJson(left);
            rightResult.fromJson(right);
        }

        // Read and checked before any is stored: a refusal, or an entry that raises, leaves the
        // earlier result whole. Entries other than those a result file holds are refused.
        const cv::Mat leftCamera = leftResult.readStoredMat("cameraMatrix");
        const cv::Mat leftDistortion = leftResult.readStoredMat("distCoefs");
        const cv::Mat rightCamera = rightResult.readStoredMat("cameraMatrix");
        const cv::Mat rightDistortion = rightResult.readStoredMat("distCoefs");
        for (const auto& [distortion, source] : {std::pair{&leftDistortion, &left}, std::pair{&rightDistortion, &right}}) {
            if (!isRational(*distortion)) {
                Log::error("ERROR: The calibration model of '%s' is not rational. Stereo calibration cannot be processed.",
                           source->c_str());
                return -1.0f;
            }
        }
        struct Side {
            const cv::Mat& camera;
            const cv::Mat& distortion;
            const std::string& source;
        };
        for (const Side& side : {Side{leftCamera, leftDistortion, left}, Side{rightCamera, rightDistortion, right}}) {
            if (!isCameraMatrix(side.camera)) {
                Log::error("ERROR: The camera matrix of '%s' is not 3 x 3. Stereo calibration cannot be processed.",
                           side.source.c_str());
                return -1.0f;
            }
            if (!isDistortionRow(side.distortion)) {
                Log::error(
                    "ERROR: The distortion coefficients of '%s' are not one row. Stereo calibration cannot be "
                    "processed.",
                    side.source.c_str());
                return -1.0f;
            }
        }
        earlier = std::tie(cameraMatrix, distCoefs, cameraMatrix2, distCoefs2);
        std::tie(cameraMatrix, distCoefs, cameraMatrix2, distCoefs2) =
            std::tie(leftCamera, leftDistortion, rightCamera, rightDistortion);
        startSolveLocked();
    }
    return restoringStatusOnFailure(previousStatus, [this, model, &earlier] {
        try {
            return solveStereo(model);
        } catch (...) {
            // Before the status goes back, so no reader sees R, T and the error with other intrinsics.
            std::tie(cameraMatrix, distCoefs, cameraMatrix2, distCoefs2) = earlier;
            throw;
        }
    });
}

void Calibrator::ComputeCalibrationStereoMultithread(std::string const& left, std::string const& right,
                                                     int const& model) {
    runDetached("Stereo calibration", [this, left, right, model] { ComputeCalibrationStereo(left, right, model, false); });
}

// The solver gets copies of the fixed intrinsics, so callers holding the loaded matrices never
// see them rewritten; R, T, E and F replace the results only when the solver succeeds.
float Calibrator::solveStereo(int model) {
    const SolveInput input(objectPoints, imagePointsLeft, &imagePointsRight);
    cv::Mat leftCamera = cameraMatrix.clone(), leftDistortion = distCoefs.clone();
    cv::Mat rightCamera = cameraMatrix2.clone(), rightDistortion = distCoefs2.clone();
    cv::Mat newR, newT, newE, newF;
    const double error = solver::stereoCalibrate(input.objectPoints, input.imagePointsLeft, input.imagePointsRight,
                                                 leftCamera, leftDistortion, rightCamera, rightDistortion,
                                                 cv::Size(imgWidth, imgHeight), newR, newT, newE, newF,
                                                 stereoFlags(model), SolveInput::criteria());

    R = newR;
    T = newT;
    E = newE;
    F = newF;
    return publishSolve(error);
}

cv::Mat Calibrator::GetKLeft() { return resultForMode(cameraMatrix, STEREO); }

cv::Mat Calibrator::GetDistCoefsLeft() { return resultForMode(distCoefs, STEREO); }

cv::Mat Calibrator::GetKRight() { return resultForMode(cameraMatrix2, STEREO); }

cv::Mat Calibrator::GetDistCoefsRight() { return resultForMode(distCoefs2, STEREO); }

cv::Mat Calibrator::GetR() { return resultForMode(R, STEREO); }

// Unlike the other getters, these say why they refuse during a solve.
cv::Mat Calibrator::stereoResultOrRefusal(cv::Mat const& field) {
    std::lock_guard<std::mutex> lock(detectionMutex);
    if (GetStatus() == STATUS_PROGRESS) {
        Log::error("Cannot perform any action while computing calibration.");
        return cv::Mat();
    }
    return mode == STEREO ? field : cv::Mat();
}

cv::Mat Calibrator::GetT() { return stereoResultOrRefusal(T); }

cv::Mat Calibrator::GetE() { return stereoResultOrRefusal(E); }

cv::Mat Calibrator::GetF() { return stereoResultOrRefusal(F); }

// The distance between the two camera centres in metres.
double Calibrator::GetBaseline() {
    std::lock_guard<std::mutex> lock(detectionMutex);
    if (GetStatus() == STATUS_PROGRESS) {
        Log::error("Cannot perform any action while computing calibration.");
        return -1.0;
    }
    if (mode != STEREO || T.empty()) return 0.0;
    return cv::norm(T, cv::NORM_L2);
}
