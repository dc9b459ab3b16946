// Calibrator stereo solve: the pose of the right camera relative to the left from stereo
// snapshots, with both cameras' intrinsics taken from their single-camera results.
#include "Calibrator.h"

#include "Log.h"
#include "engine/SolveInput.h"
#include "engine/StereoIntrinsics.h"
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

}  // namespace

// The whole start step, the loading of both results included, holds detectionMutex: no other
// solve or add can come between the status test and the switch to STATUS_PROGRESS.
float Calibrator::ComputeCalibrationStereo(std::string const& left, std::string const& right, int const& model,
                                           bool const& fromFiles) {
    int previousStatus;
    std::tuple<cv::Mat, cv::Mat, cv::Mat, cv::Mat> earlier;  // the intrinsics a failed solve puts back
    std::vector<double> sheet;                               // the target the results were solved on
    {
        std::lock_guard<std::mutex> lock(detectionMutex);
        previousStatus = GetStatus();
        if (!mayStartSolveLocked(STEREO)) return -1.0f;

        // Read and checked before any is stored: a refusal, or an entry that raises, leaves the
        // earlier result whole.
        StereoIntrinsics::Reading reading = StereoIntrinsics::read(left, right, fromFiles);
        if (!reading.matrices) return reading.refusal;
        StereoIntrinsics::Matrices const& loaded = *reading.matrices;
        sheet = StereoIntrinsics::commonShape(loaded);
        if (sheet.empty()) sheet = knownShape;
        earlier = std::tie(cameraMatrix, distCoefs, cameraMatrix2, distCoefs2);
        std::tie(cameraMatrix, distCoefs, cameraMatrix2, distCoefs2) =
            std::tie(loaded.leftCamera, loaded.leftDistortion, loaded.rightCamera, loaded.rightDistortion);
        startSolveLocked();
    }
    return restoringStatusOnFailure(previousStatus, [this, model, &earlier, &sheet] {
        try {
            return solveStereo(model, sheet);
        } catch (...) {
            // Before the status goes back, so no reader sees R, T and the error with other intrinsics.
            std::tie(cameraMatrix, distCoefs, cameraMatrix2, distCoefs2) = earlier;
            throw;
        }
    });
}

void Calibrator::ComputeCalibrationStereoMultithread(std::string const& left, std::string const& right,
                                                     int const& model) {
    runDetached("Stereo calibration",
                [this, left, right, model] { ComputeCalibrationStereo(left, right, model, false); });
}

// The solver gets copies of the fixed intrinsics, so callers holding the loaded matrices never
// see them rewritten; R, T, E and F replace the results only when the solver succeeds.
float Calibrator::solveStereo(int model, std::vector<double> const& sheet) {
    const SolveInput input(objectPointsOn(sheet), imagePointsLeft, &imagePointsRight);
    cv::Mat leftCamera = cameraMatrix.clone(), leftDistortion = distCoefs.clone();
    cv::Mat rightCamera = cameraMatrix2.clone(), rightDistortion = distCoefs2.clone();
    cv::Mat newR, newT, newE, newF;
    double const error =
        solver::stereoCalibrate(input.objectPoints, input.imagePointsLeft, input.imagePointsRight, leftCamera,
                                leftDistortion, rightCamera, rightDistortion, cv::Size(imgWidth, imgHeight), newR, newT,
                                newE, newF, stereoFlags(model), SolveInput::criteria());

    R = newR;
    T = newT;
    E = newE;
    F = newF;
    solvedSheet = sheet;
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
