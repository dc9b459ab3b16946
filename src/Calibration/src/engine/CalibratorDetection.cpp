// Calibrator detection: working-size resize, asymmetric grid search and the drawings on the frame.
#include "Calibrator.h"

#include "CalibAssistant.h"
#include "engine/GridSearch.h"
#include "engine/InfoOverlay.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1e9;
}

}  // namespace

// The assertion error OpenCV's own checks raise, with the stereo frame-size expression.
void Calibrator::raiseFrameSizeMismatch(char const* function) {
    cv::error(cv::Error::StsAssert, "mFrameLeft.size() == mFrameRight.size()", function, __FILE__, __LINE__);
}

// The size that covers the working size with the larger factor, computed in double: the product
// can pass the int range. A frame so much wider or taller than the working size that this image
// would exceed MAX_COVERING_AREA working images is refused, as OpenCV refuses other bad frames.
cv::Size Calibrator::coveringSize(cv::Size const& source, float sx, float sy) const {
    const std::string working = std::to_string(imgWidth) + " x " + std::to_string(imgHeight);
    if (imgWidth <= 0 || imgHeight <= 0) {
        cv::error(cv::Error::StsBadSize, "The working size " + working + " is not positive.", "Resize", __FILE__,
                  __LINE__);
    }
    double const width = sy > sx ? static_cast<double>(sy) * source.width : imgWidth;
    double const height = sy > sx ? imgHeight : static_cast<double>(sx) * source.height;
    double const workingArea = static_cast<double>(imgWidth) * imgHeight;
    double const intLimit = std::numeric_limits<int>::max();
    if (width * height > MAX_COVERING_AREA * workingArea || width > intLimit || height > intLimit) {
        const std::string message = "A frame of " + std::to_string(source.width) + " x " +
                                    std::to_string(source.height) + " cannot be brought to the working size " +
                                    working + ": its aspect ratio is too far from the working size's.";
        cv::error(cv::Error::StsBadSize, message, "Resize", __FILE__, __LINE__);
    }
    // Truncated toward zero, but never below the working size, which the crop needs.
    return cv::Size(std::max(imgWidth, static_cast<int>(width)), std::max(imgHeight, static_cast<int>(height)));
}

// Scales src to cover the working size and cuts the excess off equally on both sides.
void Calibrator::Resize(cv::Mat const& src, cv::Mat& dst, bool const& keepRatio, int const& interpolation) {
    if (src.empty()) return;

    const cv::Size working(imgWidth, imgHeight);
    cv::Mat result;
    if (src.cols == imgWidth && src.rows == imgHeight) {
        result = src.clone();
    } else if (!keepRatio) {
        cv::resize(src, result, working, 0, 0, interpolation);
    } else {
        float const sx = static_cast<float>(imgWidth) / static_cast<float>(src.cols);
        float const sy = static_cast<float>(imgHeight) / static_cast<float>(src.rows);
        if (sx == sy) {
            cv::resize(src, result, working, 0, 0, interpolation);
        } else {
            const cv::Size covering = coveringSize(src.size(), sx, sy);
            cv::Mat scaled;
            cv::resize(src, scaled, covering, 0, 0, interpolation);
            const cv::Rect centre((scaled.cols - imgWidth) / 2, (scaled.rows - imgHeight) / 2, imgWidth, imgHeight);
            result = scaled(centre);
        }
    }
    dst = result.isContinuous() ? result : result.clone();
}

// The plain search's points (a new default blob detector's grid search), read first around the
// camera's last grid; caller holds detectionMutex, which guards the region.
bool Calibrator::searchGrid(cv::Mat const& frame, std::vector<cv::Point2d>& points, cv::Rect& region) const {
    GridSearch search(patternSize, region);
    bool const found = search.find(frame, points);
    region = search.nextRegion();
    return found;
}

void Calibrator::drawGrid(cv::Mat& frame, std::vector<cv::Point2d> const& points) const {
    cv::Mat centres;
    cv::Mat(points).convertTo(centres, CV_32F);
    cv::drawChessboardCorners(frame, patternSize, centres, true);
}

void Calibrator::drawInfo(cv::Mat& image, double const& seconds) {
    std::lock_guard<std::mutex> lock(detectionMutex);
    drawInfoLocked(image, seconds);
}

void Calibrator::drawInfoLocked(cv::Mat& image, double seconds) {
    int const snapshotCount = static_cast<int>(objectPoints.size());
    int const goal = assistant ? assistant->GetGoal() : -1;
    auto const lines = InfoOverlay::compose(snapshotCount, goal, image.size(), GetStatus(), seconds);
    for (InfoOverlay::Line const& line : lines) {
        cv::putText(image, line.text, line.origin, cv::FONT_HERSHEY_DUPLEX, 0.5, line.colour, 1, cv::LINE_AA, false);
    }
}

bool Calibrator::DetectPoints(cv::Mat& frame, std::vector<cv::Point2d>& points, bool const& showInfo) {
    return detectMonocular(frame, points, showInfo).found;
}

// The whole detection runs under detectionMutex, the guided step included: the assistant it
// follows is the calibrator's current one throughout, and the snapshot it adds holds the points
// it validated. The solve after the last pose makes its start step under the mutex too, so no
// later detection finds the assistant or adds a snapshot before the solve runs.
Calibrator::MonocularDetection Calibrator::detectMonocular(cv::Mat& frame, std::vector<cv::Point2d>& points,
                                                           bool showInfo) {
    MonocularDetection outcome;
    std::unique_lock<std::mutex> lock(detectionMutex);
    if (mode != MONOCULAR) return outcome;

    const Clock::time_point start = Clock::now();
    detectedPointsLeft.clear();
    Resize(frame, frame, true, cv::INTER_NEAREST);
    outcome.found = searchGrid(frame, points, gridRegionLeft);
    double const seconds = secondsSince(start);

    const std::shared_ptr<CalibAssistant> guide = assistant;  // stays alive until this detection ends
    outcome.guided = guide != nullptr;
    if (guide) guide->DrawPose(frame);

    if (!outcome.found) {
        if (showInfo) drawInfoLocked(frame, seconds);
        detectedPointsLeft.clear();
        if (flipImage) cv::flip(frame, frame, 1);
        return outcome;
    }

    detectedFrameLeft = frame.clone();
    if (showInfo || guide) {
        drawGrid(frame, points);
        drawInfoLocked(frame, seconds);
    }
    detectedPointsLeft = points;
    bool const lastPoseDone = guide && followAssistantLocked(*guide, points, outcome);
    if (lastPoseDone) startMonocularDetachedLocked(MODEL_RATIONAL);
    lock.unlock();

    if (flipImage) cv::flip(frame, frame, 1);
    return outcome;
}

// A detection that matches the pose becomes a snapshot and moves the assistant on (lock order:
// detectionMutex, then the assistant's). True after the last pose: the caller then starts the
// rational solve on a thread of its own (refused while one runs).
bool Calibrator::followAssistantLocked(CalibAssistant& guide, std::vector<cv::Point2d> const& points,
                                       MonocularDetection& outcome) {
    if (guidedStepProbe) guidedStepProbe();
    if (!guide.CheckValidity(points)) return false;
    outcome.added = addDetectedPointsLocked(points);
    return guide.Next();
}

bool Calibrator::DetectStereoPoints(cv::Mat& mFrameLeft, cv::Mat& mFrameRight, std::vector<cv::Point2d>& pointsLeft,
                                    std::vector<cv::Point2d>& pointsRight, bool const& showInfo) {
    std::lock_guard<std::mutex> lock(detectionMutex);
    if (GetStatus() == STATUS_PROGRESS || mode != STEREO) return false;
    if (mFrameLeft.size() != mFrameRight.size()) raiseFrameSizeMismatch("DetectStereoPoints");

    const Clock::time_point start = Clock::now();
    detectedPointsLeft.clear();
    detectedPointsRight.clear();
    Resize(mFrameLeft, mFrameLeft, true, cv::INTER_NEAREST);
    Resize(mFrameRight, mFrameRight, true, cv::INTER_NEAREST);
    bool const foundLeft = searchGrid(mFrameLeft, pointsLeft, gridRegionLeft);
    bool const foundRight = searchGrid(mFrameRight, pointsRight, gridRegionRight);
    double const seconds = secondsSince(start);

    bool const found = foundLeft && foundRight;
    if (found) {
        detectedFrameLeft = mFrameLeft.clone();
        detectedFrameRight = mFrameRight.clone();
        detectedPointsLeft = pointsLeft;
        detectedPointsRight = pointsRight;
        if (showInfo) {
            drawGrid(mFrameLeft, pointsLeft);
            drawInfoLocked(mFrameLeft, seconds);
            drawGrid(mFrameRight, pointsRight);
        }
    } else if (showInfo) {
        drawInfoLocked(mFrameLeft, seconds);
    }

    if (flipImage) {
        cv::flip(mFrameRight, mFrameRight, 1);
        cv::flip(mFrameLeft, mFrameLeft, 1);
    }
    return found;
}

bool Calibrator::IsDetected() {
    std::lock_guard<std::mutex> lock(detectionMutex);
    return mode == MONOCULAR && !detectedPointsLeft.empty();
}
