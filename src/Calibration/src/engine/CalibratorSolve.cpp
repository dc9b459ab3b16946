// Calibrator solves: the single-camera solve, the threads that run solves detached, and the
// single-camera result getters.
#include "Calibrator.h"

#include "JSON.h"
#include "Log.h"
#include "engine/SolveInput.h"
#include "solver/CameraSolver.h"
#include "solver/SolveStop.h"
#include "solver/TargetShapeSolver.h"

#include <opencv2/calib3d.hpp>

#include <cmath>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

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
    return restoringStatusOnFailure(previousStatus, [this, model] { return publishSolve(solveMonocular(model)); });
}

// The start step is made here, not on the solve's thread: once this returns the status is
// STATUS_PROGRESS and any other start is refused.
void Calibrator::ComputeCalibrationMultithread(int const& model) {
    std::lock_guard<std::mutex> lock(detectionMutex);
    startMonocularDetachedLocked(model);
}

// A start refused while a solve runs counts as no ended solve, so a waiter for the running one
// is not woken by it; other refusals end at once, as a solve that fails.
void Calibrator::startMonocularDetachedLocked(int model) {
    int const previousStatus = GetStatus();
    if (previousStatus == STATUS_PROGRESS) return;
    if (!mayStartSolveLocked(MONOCULAR)) {
        countEndedSolve(std::string());
        return;
    }
    startSolveLocked();
    runDetached("Calibration", previousStatus, [this, model, previousStatus] {
        restoringStatusOnFailure(previousStatus, [this, model] { return publishSolve(solveMonocular(model)); });
    });
}

bool Calibrator::CancelSolve() {
    bool running;
    {
        std::lock_guard<std::mutex> lock(detectionMutex);
        running = GetStatus() == STATUS_PROGRESS;
        if (running) solveStop = true;
    }
    if (running) waitForDetachedSolves();
    return running;
}

void Calibrator::EndSolves() {
    std::lock_guard<std::mutex> lock(detectionMutex);
    solvesEnded = true;
    solveStop = true;
}

// The preconditions of a solve: none running, the calibrator's own mode, enough snapshots, and
// no EndSolves before.
bool Calibrator::mayStartSolveLocked(int requiredMode) {
    if (solvesEnded || GetStatus() == STATUS_PROGRESS || mode != requiredMode) return false;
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
    solveStop = false;
    writeStatus(STATUS_PROGRESS);
}

// The solver writes into new matrices, which replace the results only when it succeeds: a
// failed solve leaves the previous results, and the status they belong to, as they were.
std::vector<std::vector<cv::Point3d>> Calibrator::objectPointsOn(std::vector<double> const& sheet) const {
    if (sheet.empty()) return objectPoints;
    solver::TargetShape shape;
    shape.bowX = sheet[0];
    shape.bowY = sheet[1];
    shape.scaleY = sheet[2];
    return std::vector<std::vector<cv::Point3d>>(objectPoints.size(),
                                                 solver::TargetShape::apply(shape, objectTemplate));
}

// SetTargetShape is refused while a solve runs, so the known shape stays as the solve read it. On
// a known sheet the solve is the shaped one with the shape held (the flat solver takes a plane only).
// The solve's own matrices are moved into the results, and the caller publishes the error only
// after this returns: nothing of the solve touches the results once its status says it ended.
double Calibrator::solveMonocular(int model) {
    const std::vector<double> sheet = knownShape;
    const SolveInput input(objectPoints, imagePointsLeft, nullptr);
    cv::Mat newCameraMatrix, newDistCoefs, newRvecs, newTvecs, newStdIntrinsics, newStdExtrinsics, newPerViewErrors;
    double error = 0;
    if (sheet.empty()) {
        error =
            solver::calibrateCamera(input.objectPoints, input.imagePointsLeft, cv::Size(imgWidth, imgHeight),
                                    newCameraMatrix, newDistCoefs, newRvecs, newTvecs, newStdIntrinsics,
                                    newStdExtrinsics, newPerViewErrors, monocularFlags(model), SolveInput::criteria());
    } else {
        solver::TargetShape shape;
        shape.bowX = sheet[0];
        shape.bowY = sheet[1];
        shape.scaleY = sheet[2];
        error = solver::calibrateCameraOnShape(input.objectPoints, input.imagePointsLeft, cv::Size(imgWidth, imgHeight),
                                               newCameraMatrix, newDistCoefs, newRvecs, newTvecs, newStdIntrinsics,
                                               newStdExtrinsics, newPerViewErrors, monocularFlags(model),
                                               SolveInput::criteria(), shape);
    }

    cameraMatrix = std::move(newCameraMatrix);
    distCoefs = std::move(newDistCoefs);
    rvecs = std::move(newRvecs);
    tvecs = std::move(newTvecs);
    stdDeviationsIntrinsics = std::move(newStdIntrinsics);
    stdDeviationsExtrinsics = std::move(newStdExtrinsics);
    perViewErrors = std::move(newPerViewErrors);
    targetShape.clear();
    solvedSheet = sheet;
    return error;
}

float Calibrator::ComputeCalibrationWithTargetShape(int const& model) {
    int previousStatus;
    {
        std::lock_guard<std::mutex> lock(detectionMutex);
        previousStatus = GetStatus();
        if (!mayStartSolveLocked(MONOCULAR)) return -1.0f;
        startSolveLocked();
    }
    return restoringStatusOnFailure(previousStatus,
                                    [this, model] { return publishSolve(solveMonocularShaped(model)); });
}

double Calibrator::solveMonocularShaped(int model) {
    const SolveInput input(objectPoints, imagePointsLeft, nullptr);
    cv::Mat newCameraMatrix, newDistCoefs, newRvecs, newTvecs, newStdIntrinsics, newStdExtrinsics, newPerViewErrors;
    solver::TargetShape shape;
    double flatSum = 0, sum = 0;
    double const error = solver::calibrateCameraWithShape(
        input.objectPoints, input.imagePointsLeft, cv::Size(imgWidth, imgHeight), newCameraMatrix, newDistCoefs,
        newRvecs, newTvecs, newStdIntrinsics, newStdExtrinsics, newPerViewErrors, monocularFlags(model),
        SolveInput::criteria(), shape, flatSum, sum);

    cameraMatrix = std::move(newCameraMatrix);
    distCoefs = std::move(newDistCoefs);
    rvecs = std::move(newRvecs);
    tvecs = std::move(newTvecs);
    stdDeviationsIntrinsics = std::move(newStdIntrinsics);
    stdDeviationsExtrinsics = std::move(newStdExtrinsics);
    perViewErrors = std::move(newPerViewErrors);
    targetShape = {shape.bowX,          shape.bowY,          shape.scaleY, shape.deviations[0],
                   shape.deviations[1], shape.deviations[2], flatSum,      sum};
    targetShape.insert(targetShape.end(), std::begin(shape.covariance), std::end(shape.covariance));
    solvedSheet = {shape.bowX, shape.bowY, shape.scaleY};
    return error;
}

bool Calibrator::SetTargetShape(double bowX, double bowY, double scaleY) {
    std::lock_guard<std::mutex> lock(detectionMutex);
    if (GetStatus() == STATUS_PROGRESS) {
        Log::error("Cannot perform any action while computing calibration.");
        return false;
    }
    if (!std::isfinite(bowX) || !std::isfinite(bowY) || !std::isfinite(scaleY)) {
        Log::error("ERROR: The target's shape must be finite.");
        return false;
    }
    if (bowX == 0 && bowY == 0 && scaleY == 0)
        knownShape.clear();
    else
        knownShape = {bowX, bowY, scaleY};
    return true;
}

std::vector<double> Calibrator::GetTargetShape() {
    std::lock_guard<std::mutex> lock(detectionMutex);
    if (GetStatus() == STATUS_PROGRESS || mode != MONOCULAR) return {};
    return targetShape;
}

std::vector<cv::Point3d> Calibrator::GetTargetPoints() {
    std::lock_guard<std::mutex> lock(detectionMutex);
    if (solvedSheet.empty() || GetStatus() == STATUS_PROGRESS) return objectTemplate;
    solver::TargetShape shape;
    shape.bowX = solvedSheet[0];
    shape.bowY = solvedSheet[1];
    shape.scaleY = solvedSheet[2];
    return solver::TargetShape::apply(shape, objectTemplate);
}

// Ends a successful solve: the results are in place and the solve's own matrices released, so the
// error and STATUS_COMPLETED may be seen.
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
// A stopped solve has written nothing: it only puts the status back.
float Calibrator::restoringStatusOnFailure(int previousStatus, std::function<float()> const& solve) {
    try {
        const solver::StopScope polled(solveStop);
        return solve();
    } catch (solver::SolveStopped const&) {
        writeStatus(previousStatus);
        Log::info("The solve was cancelled; the status, the snapshots and the results are as they were before it.");
        std::lock_guard<std::mutex> lock(detachedSolvesMutex);
        lastSolveError = "The solve was cancelled.";
        return -1.0f;
    } catch (...) {
        writeStatus(previousStatus);
        throw;
    }
}

void Calibrator::countEndedSolve(std::string const& failure) {
    std::lock_guard<std::mutex> lock(detachedSolvesMutex);
    if (!failure.empty()) lastSolveError = failure;
    ++endedSolves;
}

// Runs a solve on a detached thread. Its errors are logged, never thrown: nothing on that thread
// could catch them. The destructor waits for every such thread, so none outlives the calibrator.
void Calibrator::runDetached(char const* what, int previousStatus, std::function<void()> solve) {
    {
        std::lock_guard<std::mutex> lock(detachedSolvesMutex);
        ++detachedSolves;
    }
    auto body = [this, what, solve = std::move(solve)] {
        if (detachedSolveProbe) detachedSolveProbe();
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
        writeStatus(previousStatus);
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
