// Calibrator stereo solve: the pose of the right camera relative to the left from stereo
// snapshots, with both cameras' intrinsics taken from their single-camera results.
#include "Calibrator.h"

#include "Log.h"
#include "engine/SolveInput.h"
#include "engine/StereoIntrinsics.h"
#include "solver/StereoSolver.h"

#include <opencv2/calib3d.hpp>

#include <tuple>
#include <utility>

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
    StereoStart start;
    {
        std::lock_guard<std::mutex> lock(detectionMutex);
        start = startStereoLocked(left, right, fromFiles);
    }
    return start.started ? solveStereoStarted(model, start) : start.refusal;
}

Calibrator::StereoStart Calibrator::startStereoLocked(std::string const& left, std::string const& right,
                                                      bool fromFiles) {
    StereoStart start;
    start.previousStatus = GetStatus();
    if (!mayStartSolveLocked(STEREO)) return start;

    // Read and checked before any is stored: a refusal, or an entry that raises, leaves the
    // earlier result whole.
    StereoIntrinsics::Reading reading = StereoIntrinsics::read(left, right, fromFiles);
    if (!reading.matrices) {
        start.refusal = reading.refusal;
        return start;
    }
    StereoIntrinsics::Matrices const& loaded = *reading.matrices;
    start.sheet = StereoIntrinsics::commonShape(loaded);
    if (start.sheet.empty()) start.sheet = knownShape;
    std::tie(start.earlier[0], start.earlier[1], start.earlier[2], start.earlier[3]) =
        std::tie(cameraMatrix, distCoefs, cameraMatrix2, distCoefs2);
    std::tie(cameraMatrix, distCoefs, cameraMatrix2, distCoefs2) =
        std::tie(loaded.leftCamera, loaded.leftDistortion, loaded.rightCamera, loaded.rightDistortion);
    startSolveLocked();
    start.started = true;
    return start;
}

float Calibrator::solveStereoStarted(int model, StereoStart const& start) {
    return restoringStatusOnFailure(start.previousStatus, [this, model, &start] {
        try {
            return publishSolve(solveStereo(model, start.sheet));
        } catch (...) {
            // Before the status goes back, so no reader sees R, T and the error with other intrinsics.
            std::tie(cameraMatrix, distCoefs, cameraMatrix2, distCoefs2) =
                std::tie(start.earlier[0], start.earlier[1], start.earlier[2], start.earlier[3]);
            throw;
        }
    });
}

// As the single-camera form: the start step, reading the results included, runs on the calling
// thread; an error it raises is logged and counted as a solve that failed, as on the solve's thread.
void Calibrator::ComputeCalibrationStereoMultithread(std::string const& left, std::string const& right,
                                                     int const& model) {
    char const* const what = "Stereo calibration";
    std::lock_guard<std::mutex> lock(detectionMutex);
    if (GetStatus() == STATUS_PROGRESS) return;
    auto start = std::make_shared<StereoStart>();
    try {
        *start = startStereoLocked(left, right, false);
    } catch (std::exception const& e) {
        Log::error("%s failed: %s", what, e.what());
        countEndedSolve(std::string(what) + " failed: " + e.what());
        return;
    } catch (...) {
        Log::error("%s failed with an unknown error.", what);
        countEndedSolve(std::string(what) + " failed with an unknown error.");
        return;
    }
    if (!start->started) {
        countEndedSolve(std::string());
        return;
    }
    runDetached(what, start->previousStatus, [this, model, start] { solveStereoStarted(model, *start); });
}

// The solver gets copies of the fixed intrinsics, so callers holding the loaded matrices never
// see them rewritten; R, T, E and F replace the results only when the solver succeeds. The caller
// publishes the error once this has returned and the solve's own matrices are released.
double Calibrator::solveStereo(int model, std::vector<double> const& sheet) {
    const SolveInput input(objectPointsOn(sheet), imagePointsLeft, &imagePointsRight);
    cv::Mat leftCamera = cameraMatrix.clone(), leftDistortion = distCoefs.clone();
    cv::Mat rightCamera = cameraMatrix2.clone(), rightDistortion = distCoefs2.clone();
    cv::Mat newR, newT, newE, newF;
    double const error =
        solver::stereoCalibrate(input.objectPoints, input.imagePointsLeft, input.imagePointsRight, leftCamera,
                                leftDistortion, rightCamera, rightDistortion, cv::Size(imgWidth, imgHeight), newR, newT,
                                newE, newF, stereoFlags(model), SolveInput::criteria());

    R = std::move(newR);
    T = std::move(newT);
    E = std::move(newE);
    F = std::move(newF);
    solvedSheet = sheet;
    return error;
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
