// Calibrator snapshot store: the add operations.
#include "Calibrator.h"

#include "Log.h"

#include <opencv2/imgproc.hpp>

// Every add is refused, quietly, while a solve runs or in the other mode.
bool Calibrator::refusesAddLocked(int requiredMode) { return mode != requiredMode || GetStatus() == STATUS_PROGRESS; }

// Solves pair the k-th centre with the k-th object point, so a snapshot needs one centre per circle.
bool Calibrator::matchesTemplate(std::vector<cv::Point2d> const& points) const {
    return points.size() == objectTemplate.size();
}

// Appends one snapshot (right is null for a single camera) with the frames of the last detection.
void Calibrator::appendSnapshotLocked(std::vector<cv::Point2d> const& left, std::vector<cv::Point2d> const* right) {
    imagePointsLeft.push_back(left);
    objectPoints.push_back(objectTemplate);
    snapshotFramesLeft.push_back(detectedFrameLeft);
    if (right != nullptr) {
        imagePointsRight.push_back(*right);
        snapshotFramesRight.push_back(detectedFrameRight);
    }
}

namespace {

bool within(std::vector<cv::Point2d> const& a, std::vector<cv::Point2d> const& b, double tolerance) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (cv::norm(a[i] - b[i]) > tolerance) return false;
    return true;
}

}  // namespace

bool Calibrator::repeatsSnapshotLocked(std::vector<cv::Point2d> const& left,
                                       std::vector<cv::Point2d> const* right) const {
    for (size_t k = 0; k < imagePointsLeft.size(); ++k) {
        if (!within(left, imagePointsLeft[k], REPEAT_TOLERANCE_PX)) continue;
        if (right == nullptr ||
            (k < imagePointsRight.size() && within(*right, imagePointsRight[k], REPEAT_TOLERANCE_PX)))
            return true;
    }
    return false;
}

bool Calibrator::DetectionRepeatsSnapshot() {
    std::lock_guard<std::mutex> lock(detectionMutex);
    if (detectedPointsLeft.empty()) return false;
    return repeatsSnapshotLocked(detectedPointsLeft, mode == STEREO ? &detectedPointsRight : nullptr);
}

bool Calibrator::AddPoints() {
    std::lock_guard<std::mutex> lock(detectionMutex);
    return addDetectedPointsLocked(detectedPointsLeft);
}

// The add from a detection: the detection's points, which the guided step passes itself, since
// it adds under the lock its detection still holds.
bool Calibrator::addDetectedPointsLocked(std::vector<cv::Point2d> const& points) {
    if (refusesAddLocked(MONOCULAR)) return false;
    if (points.empty()) {
        Log::debug("Pattern not detected. No points added.");
        return false;
    }

    if (repeatsSnapshotLocked(points, nullptr)) Log::warn("The snapshot repeats a stored one, centre for centre.");
    if (modelRecorder) recordPoseLocked(points);
    appendSnapshotLocked(points, nullptr);
    Log::debug("New points added. Snapshot count: %d", static_cast<int>(objectPoints.size()));
    applyReadinessRuleLocked();
    detectedPointsLeft.clear();  // last: points may be this very list
    rms = -1.0f;
    return true;
}

void Calibrator::AddPoints(std::vector<cv::Point2d> const& points) {
    std::lock_guard<std::mutex> lock(detectionMutex);
    if (refusesAddLocked(MONOCULAR) || points.empty()) return;
    if (!matchesTemplate(points)) {
        Log::error("Cannot add points: %zu centres given, the target has %zu circles.", points.size(),
                   objectTemplate.size());
        return;
    }

    appendSnapshotLocked(points, nullptr);
    applyReadinessRuleLocked();
    detectedPointsLeft.clear();
    rms = -1.0f;
}

// Detects and, without an assistant, adds the detection; with one, the detection adds it when it
// matches the pose. True when a snapshot was added.
bool Calibrator::AddPoints(cv::Mat& frame, bool const& showInfo) {
    std::vector<cv::Point2d> points;
    const MonocularDetection detection = detectMonocular(frame, points, showInfo);
    if (detection.guided) return detection.added;
    return AddPoints();  // also without a detection, which it reports
}

bool Calibrator::AddStereoPoints() {
    std::lock_guard<std::mutex> lock(detectionMutex);
    if (refusesAddLocked(STEREO)) return false;
    if (detectedPointsLeft.empty() || detectedPointsRight.empty()) {
        Log::debug("Pattern not detected in both pictures. No points added.");
        return false;
    }

    appendSnapshotLocked(detectedPointsLeft, &detectedPointsRight);
    applyReadinessRuleLocked();
    Log::debug("New points added. Snapshot count: %d", static_cast<int>(objectPoints.size()));
    detectedPointsLeft.clear();
    detectedPointsRight.clear();
    rms = -1.0f;
    return true;
}

// Keeps the detected points and rms as they are, unlike the other forms.
void Calibrator::AddStereoPoints(std::vector<cv::Point2d> const& pointsLeft,
                                 std::vector<cv::Point2d> const& pointsRight) {
    std::lock_guard<std::mutex> lock(detectionMutex);
    if (refusesAddLocked(STEREO)) return;
    if (!matchesTemplate(pointsLeft) || !matchesTemplate(pointsRight)) {
        Log::error("Cannot add stereo points: %zu left and %zu right centres given, the target has %zu circles.",
                   pointsLeft.size(), pointsRight.size(), objectTemplate.size());
        return;
    }

    appendSnapshotLocked(pointsLeft, &pointsRight);
    applyReadinessRuleLocked();
}

// Detects in both frames and adds the pair; leaves the last detection and rms untouched.
bool Calibrator::AddStereoPoints(cv::Mat& mFrameLeft, cv::Mat& mFrameRight, bool const& showInfo) {
    std::lock_guard<std::mutex> lock(detectionMutex);
    if (refusesAddLocked(STEREO)) return false;
    if (mFrameLeft.size() != mFrameRight.size()) raiseFrameSizeMismatch("AddStereoPoints");

    Resize(mFrameLeft, mFrameLeft, true, cv::INTER_NEAREST);
    Resize(mFrameRight, mFrameRight, true, cv::INTER_NEAREST);
    std::vector<cv::Point2d> pointsLeft, pointsRight;
    bool const foundLeft = searchGrid(mFrameLeft, pointsLeft, gridRegionLeft);
    bool const foundRight = searchGrid(mFrameRight, pointsRight, gridRegionRight);
    if (!foundLeft || !foundRight) return false;

    detectedFrameLeft = mFrameLeft.clone();
    detectedFrameRight = mFrameRight.clone();
    appendSnapshotLocked(pointsLeft, &pointsRight);
    if (showInfo) {
        drawGrid(mFrameLeft, pointsLeft);
        drawGrid(mFrameRight, pointsRight);
    }
    applyReadinessRuleLocked();
    return true;
}
