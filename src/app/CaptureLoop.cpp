#include "CaptureLoop.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace cli {
namespace {

constexpr int KEY_ENTER = 13;
constexpr int KEY_PICTURE = 112;  // p
constexpr int KEY_QUIT = 113;     // q

// Key waits in milliseconds; the wait is what paces a video file.
constexpr int LIVE_KEY_WAIT = 1;
constexpr int VIDEO_KEY_WAIT = 42;
constexpr int STEREO_VIDEO_KEY_WAIT = 20;

const char* const FRAME_WINDOW = "Frame";
const char* const RIGHT_WINDOW = "FrameRight";
const std::string SEPARATOR(57, '-');
const std::string LEFT_PICTURES = "../res/left/";
const std::string RIGHT_PICTURES = "../res/right/";

// The first or second half of a frame, as a region of it (no copy). Of an odd size the last row
// or column belongs to neither half.
cv::Mat half(const cv::Mat& frame, SplitMode split, bool second) {
    if (frame.empty()) return frame;
    if (split == SplitMode::Horizontal) {
        const int height = frame.rows / 2;
        return frame(cv::Rect(0, second ? height : 0, frame.cols, height));
    }
    const int width = frame.cols / 2;
    return frame(cv::Rect(second ? width : 0, 0, width, frame.rows));
}

cv::Mat next(cv::VideoCapture& capture) {
    cv::Mat frame;
    capture >> frame;
    return frame;
}

std::string modelName(int model) {
    switch (model) {
        case Calibrator::MODEL_CLASSIC: return "classic";
        case Calibrator::MODEL_FULL: return "full";
        default: return "rational";
    }
}

// OpenCV's messages end with a line end of their own.
std::string withoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

class CaptureLoop {
public:
    CaptureLoop(Calibrator& calibrator, Captures& captures, const LoopSettings& settings, std::ostream& out,
                std::ostream& errors)
        : calibrator(calibrator), captures(captures), settings(settings), out(out), errors(errors) {}

    int run() {
        try {
            while (!(stereo() ? stereoIteration() : singleIteration())) {
            }
        } catch (const cv::Exception& e) {
            errors << "ERROR: Cannot process the frames: " << withoutLineEnd(e.what()) << std::endl;
            return ERROR_STATUS;
        }
        out << "Bye." << std::endl;
        return HELP_STATUS;
    }

private:
    bool stereo() const { return settings.mode == Calibrator::STEREO; }

    int keyWait() const { return keyWaitMilliseconds(settings); }

    // Each iteration returns true when the operator quits.
    bool singleIteration() {
        cv::Mat frame = acquireSingle();
        if (frame.empty()) return actOnIdleKey(waitForFrames());

        std::vector<cv::Point2d> points;
        const bool found = calibrator.DetectPoints(frame, points, true);
        cv::imshow(FRAME_WINDOW, frame);
        shownLeft = frame;

        const int key = cv::waitKey(keyWait());
        if (key == KEY_PICTURE) {
            if (found) calibrator.AddPoints(points);
            printPictureCount(found);
        }
        return actOnCommonKey(key);
    }

    bool stereoIteration() {
        cv::Mat left, right;
        acquireStereo(left, right);
        if (left.empty() || right.empty()) return actOnIdleKey(waitForFrames());

        const cv::Mat leftCopy = left.clone();
        const cv::Mat rightCopy = right.clone();
        std::vector<cv::Point2d> leftPoints, rightPoints;
        const bool found = calibrator.DetectStereoPoints(left, right, leftPoints, rightPoints, true);
        cv::imshow(FRAME_WINDOW, left);
        cv::imshow(RIGHT_WINDOW, right);
        shownLeft = left;
        shownRight = right;

        const int key = cv::waitKey(keyWait());
        if (key == KEY_PICTURE) {
            savePictures(leftCopy, rightCopy);
            if (found) calibrator.AddStereoPoints(leftPoints, rightPoints);
            printPictureCount(found);
            ++pictureNumber;
        }
        return actOnCommonKey(key);
    }

    cv::Mat acquireSingle() {
        if (settings.split == SplitMode::None) {
            return next(settings.camera == SelectedCamera::Right ? captures.right : captures.left);
        }
        return half(next(captures.left), settings.split, settings.camera == SelectedCamera::Right);
    }

    void acquireStereo(cv::Mat& left, cv::Mat& right) {
        if (settings.split == SplitMode::None) {
            left = next(captures.left);
            right = next(captures.right);
            return;
        }
        const cv::Mat frame = next(captures.left);
        left = half(frame, settings.split, false);
        right = half(frame, settings.split, true);
    }

    // No frame: after the first one has been shown, the windows keep showing the last frames and the
    // keys keep working, so the pictures taken can still be calibrated when a video has ended.
    int waitForFrames() {
        const long periodMilliseconds = settings.framePeriodMicroseconds / 1000;
        if (shownLeft.empty()) {
            std::this_thread::sleep_for(std::chrono::microseconds(settings.framePeriodMicroseconds));
            return -1;
        }
        cv::imshow(FRAME_WINDOW, shownLeft);
        if (stereo()) cv::imshow(RIGHT_WINDOW, shownRight);
        return cv::waitKey(static_cast<int>(std::clamp(periodMilliseconds, 1L, 1000L)));
    }

    // A picture asked for while no frame arrives finds no target; nothing is written.
    bool actOnIdleKey(int key) {
        if (key == KEY_PICTURE) printPictureCount(false);
        return actOnCommonKey(key);
    }

    bool actOnCommonKey(int key) {
        if (key == KEY_ENTER) calibrate();
        return key == KEY_QUIT;
    }

    void printPictureCount(bool added) {
        out << (added ? "New points added. Total number of pictures: "
                      : "Failed to add points. Total number of pictures: ")
            << calibrator.GetNumberOfRecords() << std::endl;
    }

    void savePictures(const cv::Mat& left, const cv::Mat& right) {
        const std::string name = std::to_string(pictureNumber) + ".jpg";
        writePicture(LEFT_PICTURES + name, left);
        writePicture(RIGHT_PICTURES + name, right);
    }

    // A failed write does not stop the snapshot; it is reported once for the whole run.
    void writePicture(const std::string& path, const cv::Mat& picture) {
        bool written = false;
        try {
            written = cv::imwrite(path, picture);
        } catch (const cv::Exception&) {
        }
        if (written || pictureFailureReported) return;
        errors << "WARNING: Cannot write the picture '" << path << "'. The stereo pictures are saved only when the "
               << "folders '" << LEFT_PICTURES << "' and '" << RIGHT_PICTURES << "' exist; the snapshots are still "
               << "taken." << std::endl;
        pictureFailureReported = true;
    }

    void calibrate() {
        cv::destroyWindow(FRAME_WINDOW);
        printSeparator();
        out << announcement(settings.mode, settings.model) << std::endl;
        try {
            const float error = stereo() ? calibrator.ComputeCalibrationStereo(settings.calibLeft, settings.calibRight,
                                                                               settings.model, true)
                                         : calibrator.ComputeCalibration(settings.model);
            out << "Calibration computed! Error = " << error << std::endl << std::endl;
            calibrator.SaveResult(true, settings.output);
            // Without a completed solve there is nothing to review.
            if (!stereo() && calibrator.GetStatus() == Calibrator::STATUS_COMPLETED) calibrator.WatchReprojection();
        } catch (const std::exception& e) {
            errors << "ERROR: The calibration failed: " << withoutLineEnd(e.what()) << std::endl;
        }
        calibrator.Reset();
        printSeparator();
    }

    void printSeparator() { out << std::endl << SEPARATOR << std::endl << std::endl; }

    Calibrator& calibrator;
    Captures& captures;
    const LoopSettings& settings;
    std::ostream& out;
    std::ostream& errors;

    cv::Mat shownLeft;   // the frame last shown in "Frame"
    cv::Mat shownRight;  // and in "FrameRight"
    int pictureNumber = 0;
    bool pictureFailureReported = false;
};

}  // namespace

int keyWaitMilliseconds(const LoopSettings& settings) {
    if (settings.live) return LIVE_KEY_WAIT;
    return settings.mode == Calibrator::STEREO ? STEREO_VIDEO_KEY_WAIT : VIDEO_KEY_WAIT;
}

std::string announcement(int mode, int model) {
    return std::string(mode == Calibrator::STEREO ? "Computing stereo calibration"
                                                  : "Computing monocular calibration") +
           ", model '" + modelName(model) + "'. This may take a while...";
}

int runCaptureLoop(Calibrator& calibrator, Captures& captures, const LoopSettings& settings, std::ostream& out,
                   std::ostream& errors) {
    return CaptureLoop(calibrator, captures, settings, out, errors).run();
}

}  // namespace cli
