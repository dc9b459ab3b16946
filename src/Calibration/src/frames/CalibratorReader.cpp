// Calibrator reader thread: reads the open source frame after frame, detects, previews and
// delivers each frame.
#include "Calibrator.h"

#include "Log.h"
#include "frames/JavaThreadAttachment.h"
#include "frames/PreviewWindow.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr auto EMPTY_FRAME_PAUSE = 32ms;

// OpenCV's messages end in a line break of their own.
std::string withoutLineEnd(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

bool readFrame(cv::VideoCapture& source, cv::Mat& frame) {
    source.read(frame);
    return !frame.empty();
}

}  // namespace

// The thread was started by an open with readerRunning already set; clearing it is the last
// thing the reader does with the calibrator. Errors while a frame is read or processed (a pair
// of frames of different sizes, a failing back end) are logged and the next frame follows: the
// thread is detached and must not end the process.
void Calibrator::cameraReader() {
    readerRunning = true;
    {
        const JavaThreadAttachment java(javaListener.vm(), "Lensquire frame reader");
        bool const pair = pairedSource && captureRight && captureRight->isOpened();
        cv::Mat left;
        cv::Mat right;  // stays empty unless a pair or a split frame fills it
        while (capture->isOpened() && !stopRequested) {
            try {
                if (!readFrame(*capture, left) || (pair && !readFrame(*captureRight, right))) {
                    std::this_thread::sleep_for(EMPTY_FRAME_PAUSE);
                    continue;
                }
                processReaderFrame(left, right, pair, java.env());
            } catch (std::exception const& e) {
                Log::error("Could not process a frame of the source: %s", withoutLineEnd(e.what()).c_str());
            }
        }
    }  // detached from the Java VM
    readerRunning = false;
}

void Calibrator::processReaderFrame(cv::Mat& left, cv::Mat& right, bool pair, JNIEnv* env) {
    std::vector<cv::Point2d> pointsLeft;
    std::vector<cv::Point2d> pointsRight;
    if (pair) {
        DetectStereoPoints(left, right, pointsLeft, pointsRight, true);
    } else if (concatenatedStereo) {
        detectConcatenated(left, right);
    } else {
        DetectPoints(left, pointsLeft, true);
    }
    previewReaderFrame(left, right);
    callbackListener(left, env);
}

// The frame holds the left view in its left half and the right view in its right half.
void Calibrator::detectConcatenated(cv::Mat& left, cv::Mat& right) {
    int const w = left.cols / 2;
    const cv::Rect leftHalf(0, 0, w, left.rows);
    const cv::Rect rightHalf(w, 0, w, left.rows);
    std::vector<cv::Point2d> pointsLeft;
    std::vector<cv::Point2d> pointsRight;
    switch (splitSelect) {
        case -1:
            left = left(leftHalf).clone();
            DetectPoints(left, pointsLeft, true);
            break;
        case 1:
            left = left(rightHalf).clone();
            DetectPoints(left, pointsLeft, true);
            break;
        case 0:
            right = left(rightHalf).clone();
            left = left(leftHalf).clone();
            DetectStereoPoints(left, right, pointsLeft, pointsRight, true);
            break;
        default:
            right = left(rightHalf).clone();
            left = left(leftHalf).clone();
            DetectPoints(left, pointsLeft, true);
            break;
    }
}

// A copy goes to the window: the reader reads its next frame into the same pixels. A right frame
// that detection did not bring to the working size (a split frame detected on its left half only)
// is scaled to the left frame's height to be joined.
void Calibrator::previewReaderFrame(cv::Mat const& left, cv::Mat const& right) {
    if (!previewEnabled || stopRequested) return;
    if (right.empty()) {
        PreviewWindow::show(left);
        return;
    }
    cv::Mat shownRight = right;
    if (right.rows != left.rows) {
        int const width = std::max(1, right.cols * left.rows / right.rows);
        cv::resize(right, shownRight, cv::Size(width, left.rows), 0, 0, cv::INTER_AREA);
    }
    cv::Mat joined;
    cv::hconcat(left, shownRight, joined);
    PreviewWindow::show(joined);
}
