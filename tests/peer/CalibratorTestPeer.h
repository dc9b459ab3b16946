#pragma once

#include "Calibrator.h"

#include <opencv2/videoio.hpp>

#include <functional>
#include <memory>
#include <mutex>

// Read access to a calibrator's private state, for checking invariants in tests.
class CalibratorTestPeer {
public:
    struct StoreSizes {
        size_t objectPoints, imagePointsLeft, imagePointsRight, snapshotFramesLeft, snapshotFramesRight;
    };

    static std::vector<cv::Point3d> const& objectTemplate(Calibrator const& calibrator) {
        return calibrator.objectTemplate;
    }
    static cv::Size patternSize(Calibrator const& calibrator) { return calibrator.patternSize; }
    static float rms(Calibrator const& calibrator) { return calibrator.rms; }

    // Callers must not run detections or adds at the same time.
    static StoreSizes storeSizes(Calibrator const& calibrator) {
        return {calibrator.objectPoints.size(), calibrator.imagePointsLeft.size(), calibrator.imagePointsRight.size(),
                calibrator.snapshotFramesLeft.size(), calibrator.snapshotFramesRight.size()};
    }
    static std::vector<std::vector<cv::Point2d>> const& imagePointsLeft(Calibrator const& calibrator) {
        return calibrator.imagePointsLeft;
    }
    static std::vector<std::vector<cv::Point2d>> const& imagePointsRight(Calibrator const& calibrator) {
        return calibrator.imagePointsRight;
    }
    static std::vector<cv::Mat> const& snapshotFramesLeft(Calibrator const& calibrator) {
        return calibrator.snapshotFramesLeft;
    }
    static std::vector<cv::Mat> const& snapshotFramesRight(Calibrator const& calibrator) {
        return calibrator.snapshotFramesRight;
    }
    static std::vector<cv::Point2d> const& detectedPointsLeft(Calibrator const& calibrator) {
        return calibrator.detectedPointsLeft;
    }
    // Returns once no detached solve thread uses the calibrator any more.
    static void waitForDetachedSolves(Calibrator& calibrator) { calibrator.waitForDetachedSolves(); }
    static cv::Mat const& detectedFrameLeft(Calibrator const& calibrator) { return calibrator.detectedFrameLeft; }

    // Per-snapshot results of the last single-camera solve, one row a snapshot.
    static cv::Mat const& rvecs(Calibrator const& calibrator) { return calibrator.rvecs; }
    static cv::Mat const& tvecs(Calibrator const& calibrator) { return calibrator.tvecs; }
    static cv::Mat const& perViewErrors(Calibrator const& calibrator) { return calibrator.perViewErrors; }
    static cv::Mat const& stdDeviationsIntrinsics(Calibrator const& calibrator) {
        return calibrator.stdDeviationsIntrinsics;
    }

    // Gates for making a schedule certain. The probe runs on the detecting thread as each guided
    // step begins; set it before any detection runs.
    static void setGuidedStepProbe(Calibrator& calibrator, std::function<void()> probe) {
        calibrator.guidedStepProbe = std::move(probe);
    }
    // Runs on a detached solve's thread before it solves; set it before any solve starts.
    static void setDetachedSolveProbe(Calibrator& calibrator, std::function<void()> probe) {
        calibrator.detachedSolveProbe = std::move(probe);
    }
    // A stop of the running solve was asked for (CancelSolve, EndSolves).
    static bool solveStopRequested(Calibrator const& calibrator) { return calibrator.solveStop; }
    static std::mutex& statusMutex(Calibrator& calibrator) { return calibrator.statusMutex; }
    static void setRms(Calibrator& calibrator, float value) { calibrator.rms = value; }
    static float publishSolve(Calibrator& calibrator, double error) { return calibrator.publishSolve(error); }

    // True while a pushed frame of the kind waits in its grabber's slot.
    static bool base64FrameWaiting(Calibrator& calibrator) { return calibrator.jpegGrabber.hasWaitingFrame(); }
    static bool matrixFrameWaiting(Calibrator& calibrator) { return calibrator.rgbGrabber.hasWaitingFrame(); }
    // Returns once the threads of both grabbers have ended; both must have been closed.
    static void waitForClosedGrabbers(Calibrator& calibrator) {
        calibrator.jpegGrabber.waitUntilEnded();
        calibrator.rgbGrabber.waitUntilEnded();
    }

    // Frame sources. Puts opened captures in place of the cameras and starts the reader on them
    // as the camera opens do: a camera pair when `right` is given, else one camera, concatenated
    // (two views side by side) or not. Close with the close operation of that camera kind.
    static void startReaderOn(Calibrator& calibrator, std::unique_ptr<cv::VideoCapture> left,
                              std::unique_ptr<cv::VideoCapture> right, bool concatenated, int splitSelect) {
        std::lock_guard<std::mutex> lock(calibrator.sourceMutex);
        calibrator.capture = std::move(left);
        calibrator.captureRight = std::move(right);
        calibrator.pairedSource = calibrator.captureRight != nullptr;
        calibrator.concatenatedStereo = concatenated;
        calibrator.splitSelect = splitSelect;
        calibrator.startReaderLocked();
    }
    static bool readerRunning(Calibrator& calibrator) { return calibrator.readerActive(); }
    // The reader has processed a frame and is in none: it reads the next.
    static bool readerReading(Calibrator& calibrator) { return calibrator.readerIdleAfterFrames(); }
    static bool previewEnabled(Calibrator const& calibrator) { return calibrator.previewEnabled; }
    // Callers must not open or close sources at the same time.
    static int splitSelect(Calibrator const& calibrator) { return calibrator.splitSelect; }
    static bool concatenatedStereo(Calibrator const& calibrator) { return calibrator.concatenatedStereo; }

    // The last detection, copied under the detection lock: left and right centres, empty when the
    // last frame showed no target.
    struct Detection {
        std::vector<cv::Point2d> left, right;
    };
    static Detection lastDetection(Calibrator& calibrator) {
        std::lock_guard<std::mutex> lock(calibrator.detectionMutex);
        return {calibrator.detectedPointsLeft, calibrator.detectedPointsRight};
    }

    // The two frame grabbers, for their drop counts and for waiting until their threads have ended.
    static FrameGrabber<std::string>& jpegGrabber(Calibrator& calibrator) { return calibrator.jpegGrabber; }
    static FrameGrabber<cv::Mat>& rgbGrabber(Calibrator& calibrator) { return calibrator.rgbGrabber; }
};
