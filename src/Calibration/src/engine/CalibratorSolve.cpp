// Calibrator solves: the single-camera solve, the threads that run solves detached, and the
// single-camera result getters.
#include "Calibrator.h"

#include "JSON.h"
#include "Log.h"
#include "engine/SolveInput.h"
#include "solver/CameraSolver.h"
#include "solver/TargetShapeSolver.h"

#include <opencv2/calib3d.hpp>

#include <system_error>
#include <thread>

namespace {

int monocularFlags(int model) {
    switch (model) {
        case Calibrator::MODEL_RATIONAL: return cv::CALIB_RATIONAL_MODEL;
        case Calibrator::MODEL_FULL:
            return cv::CALIB_RATIONAL_MODEL | cv::CALIB_THIN_PRISM_MODEL | cv::CALIB_TILTED_MODEL;
        default: return 0;  // MODEL_CLASSIC and any other value
    }
}

}  // namespace

float Calibrator::ComputeCalibration(int const& model) {
    int previousStatus;
    {
        std::lock_guard<std::mutex> lock(detectionMutex);
        previousStatus = GetStatus();
        if (!mayStartSolveLocked(MONOCULAR)) return -1.0f;
        startSolveLocked();
    }
    return restoringStatusOnFailure(previousStatus, [this, model] { return solveMonocular(model); });
}

void Calibrator::ComputeCalibrationMultithread(int const& model) {
    runDetached("Calibration", [this, model] { ComputeCalibration(model); });  // model captured by value
}

// The preconditions of a solve: none running, the calibrator's own mode, enough snapshots.
bool Calibrator::mayStartSolveLocked(int requiredMode) {
    if (GetStatus() == STATUS_PROGRESS || mode != requiredMode) return false;
    if (objectPoints.size() >= READY_SNAPSHOTS) return true;

    int const count = static_cast<int>(objectPoints.size());
    const std::string refusal =
        std::string(requiredMode == STEREO ? "Can't compute stereo calibration." : "Can't compute calibration.") +
        " At least 5 pictures are needed. Current: " + std::to_string(count);
    Log::error("%s", refusal.c_str());
    std::lock_guard<std::mutex> lock(detachedSolvesMutex);
    lastSolveError = refusal;
    return false;
}

// The end of a solve's start step: guided capture ends, and after the switch to STATUS_PROGRESS
// no add, reset or other solve touches the store or the results. A detection still using the
// assistant keeps it alive until it is done.
void Calibrator::startSolveLocked() {
    assistant.reset();
    writeStatus(STATUS_PROGRESS);
}

// The solver writes into new matrices, which replace the results only when it succeeds: a
// failed solve leaves the previous results, and the status they belong to, as they were.
float Calibrator::solveMonocular(int model) {
    const SolveInput input(objectPoints, imagePointsLeft, nullptr);
    cv::Mat newCameraMatrix, newDistCoefs, newRvecs, newTvecs, newStdIntrinsics, newStdExtrinsics, newPerViewErrors;
    double const error =
        solver::calibrateCamera(input.objectPoints, input.imagePointsLeft, cv::Size(imgWidth, imgHeight),
                                newCameraMatrix, newDistCoefs, newRvecs, newTvecs, newStdIntrinsics, newStdExtrinsics,
                                newPerViewErrors, monocularFlags(model), SolveInput::criteria());

    cameraMatrix = newCameraMatrix;
    distCoefs = newDistCoefs;
    rvecs = newRvecs;
    tvecs = newTvecs;
    stdDeviationsIntrinsics = newStdIntrinsics;
    stdDeviationsExtrinsics = newStdExtrinsics;
    perViewErrors = newPerViewErrors;
    targetShape.clear();
    return publishSolve(error);
}

float Calibrator::ComputeCalibrationWithTargetShape(int const& model) {
    int previousStatus;
    {
        std::lock_guard<std::mutex> lock(detectionMutex);
        previousStatus = GetStatus();
        if (!mayStartSolveLocked(MONOCULAR)) return -1.0f;
        startSolveLocked();
    }
    return restoringStatusOnFailure(previousStatus, [this, model] { return solveMonocularShaped(model); });
}

float Calibrator::solveMonocularShaped(int model) {
    const SolveInput input(objectPoints, imagePointsLeft, nullptr);
    cv::Mat newCameraMatrix, newDistCoefs, newRvecs, newTvecs, newStdIntrinsics, newStdExtrinsics, newPerViewErrors;
    solver::TargetShape shape;
    double flatSum = 0, sum = 0;
    double const error = solver::calibrateCameraWithShape(
        input.objectPoints, input.imagePointsLeft, cv::Size(imgWidth, imgHeight), newCameraMatrix, newDistCoefs,
        newRvecs, newTvecs, newStdIntrinsics, newStdExtrinsics, newPerViewErrors, monocularFlags(model),
        SolveInput::criteria(), shape, flatSum, sum);

    cameraMatrix = newCameraMatrix;
    distCoefs = newDistCoefs;
    rvecs = newRvecs;
    tvecs = newTvecs;
    stdDeviationsIntrinsics = newStdIntrinsics;
    stdDeviationsExtrinsics = newStdExtrinsics;
    perViewErrors = newPerViewErrors;
    targetShape = {shape.bowX,          shape.bowY,          shape.scaleY, shape.deviations[0],
                   shape.deviations[1], shape.deviations[2], flatSum,      sum};
    return publishSolve(error);
}

std::vector<double> Calibrator::GetTargetShape() {
    std::lock_guard<std::mutex> lock(detectionMutex);
    if (GetStatus() == STATUS_PROGRESS || mode != MONOCULAR) return {};
    return targetShape;
}

std::vector<cv::Point3d> Calibrator::GetTargetPoints() {
    std::lock_guard<std::mutex> lock(detectionMutex);
    if (targetShape.empty() || GetStatus() == STATUS_PROGRESS || mode != MONOCULAR) return objectTemplate;
    solver::TargetShape shape;
    shape.bowX = targetShape[0];
    shape.bowY = targetShape[1];
    shape.scaleY = targetShape[2];
    return solver::TargetShape::apply(shape, objectTemplate);
}

// Ends a successful solve: the results are in place, so the error and STATUS_COMPLETED may be seen.
// The computed error is returned: once the status is out, an add or reset may clear the field.
// The status reply's result document is written here, while nothing else may touch the results,
// and published with the status in one step.
float Calibrator::publishSolve(double error) {
    float const computed = static_cast<float>(error);
    rms = computed;
    JSON document;
    const std::string result = writeResultLocked(document) ? document.toJson() : std::string();
    std::lock_guard<std::mutex> lock(statusMutex);
    publishedResult = result;
    status = STATUS_COMPLETED;
    return computed;
}

// A solver error still reaches the caller, but the calibrator does not stay in STATUS_PROGRESS.
float Calibrator::restoringStatusOnFailure(int previousStatus, std::function<float()> const& solve) {
    try {
        return solve();
    } catch (...) {
        writeStatus(previousStatus);
        throw;
    }
}

// Runs a solve on a detached thread. Its errors are logged, never thrown: nothing on that thread
// could catch them. The destructor waits for every such thread, so none outlives the calibrator.
void Calibrator::runDetached(char const* what, std::function<void()> solve) {
    {
        std::lock_guard<std::mutex> lock(detachedSolvesMutex);
        ++detachedSolves;
    }
    auto body = [this, what, solve = std::move(solve)] {
        std::string failure;
        try {
            solve();
        } catch (const std::exception& e) {
            Log::error("%s failed: %s", what, e.what());
            failure = std::string(what) + " failed: " + e.what();
        } catch (...) {
            Log::error("%s failed with an unknown error.", what);
            failure = std::string(what) + " failed with an unknown error.";
        }
        std::lock_guard<std::mutex> lock(detachedSolvesMutex);
        if (!failure.empty()) lastSolveError = failure;
        ++endedSolves;
        --detachedSolves;
        detachedSolvesEnded.notify_all();
    };
    try {
        std::thread(std::move(body)).detach();
    } catch (std::system_error const& e) {
        Log::error("%s failed: %s", what, e.what());
        std::lock_guard<std::mutex> lock(detachedSolvesMutex);
        lastSolveError = std::string(what) + " failed: " + e.what();
        ++endedSolves;
        --detachedSolves;
    }
}

std::uint64_t Calibrator::EndedSolves() {
    std::lock_guard<std::mutex> lock(detachedSolvesMutex);
    return endedSolves;
}

std::string Calibrator::LastSolveError() {
    std::lock_guard<std::mutex> lock(detachedSolvesMutex);
    return lastSolveError;
}

void Calibrator::waitForDetachedSolves() {
    std::unique_lock<std::mutex> lock(detachedSolvesMutex);
    detachedSolvesEnded.wait(lock, [this] { return detachedSolves == 0; });
}

// Getters take detectionMutex, so they never copy a field while a stereo start step replaces it.
cv::Mat Calibrator::resultForMode(cv::Mat const& field, int requiredMode) {
    std::lock_guard<std::mutex> lock(detectionMutex);
    if (GetStatus() == STATUS_PROGRESS || mode != requiredMode) return cv::Mat();
    return field;
}

cv::Mat Calibrator::GetK() { return resultForMode(cameraMatrix, MONOCULAR); }

cv::Mat Calibrator::GetDistCoefs() { return resultForMode(distCoefs, MONOCULAR); }

float Calibrator::GetRMS() { return GetStatus() == STATUS_PROGRESS ? -1.0f : rms.load(); }
