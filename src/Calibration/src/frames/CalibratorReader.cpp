// Calibrator reader thread: reads the open source frame after frame, detects, previews and
// delivers each frame.
#include "Calibrator.h"

#include "Log.h"
#include "frames/JavaThreadAttachment.h"
#include "frames/OwnThread.h"
#include "frames/PreviewWindow.h"
#include "frames/ReaderSession.h"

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

// The thread owns its session, and with it the captures: it releases them as it ends, so a close
// that stopped waiting for a read the source does not answer frees nothing under it. The
// calibrator is used only inside a frame; a stop seen outside one ends the thread without touching
// it again. Errors while a frame is read or processed (a pair of frames of different sizes, a
// failing back end) are logged and the next frame follows: the thread is detached and must not end
// the process.
void Calibrator::cameraReader(std::shared_ptr<ReaderSession> session, JavaVM* vm) {
    ReaderSession& source = *session;
    {
        std::lock_guard<std::mutex> lock(source.mutex);
        source.thread = std::this_thread::get_id();
    }
    if (source.opener) {  // touches nothing of the calibrator, which may be gone when it returns
        bool opened = false;
        try {
            opened = source.opener(*source.left);
        } catch (std::exception const& e) {
            Log::debug("The source's open raised: %s", withoutLineEnd(e.what()).c_str());
        }
        source.openDone(opened);
    }
    OwnThread::mark(this);
    {
        const JavaThreadAttachment java(vm, "Lensquire frame reader");
        cv::Mat left;
        cv::Mat right;  // stays empty unless a pair or a split frame fills it
        while (source.left->isOpened()) {
            if (!source.enterFrame()) break;  // only to see a stop before the read
            source.leaveFrame(false);
            bool read = false;
            try {
                read = readFrame(*source.left, left) && (!source.pair || readFrame(*source.right, right));
            } catch (std::exception const& e) {
                Log::error("Could not read a frame of the source: %s", withoutLineEnd(e.what()).c_str());
            }
            if (!read) {
                std::this_thread::sleep_for(EMPTY_FRAME_PAUSE);
                continue;
            }
            if (!source.enterFrame()) break;
            try {
                processReaderFrame(left, right, source, java.env());
            } catch (std::exception const& e) {
                Log::error("Could not process a frame of the source: %s", withoutLineEnd(e.what()).c_str());
            }
            source.leaveFrame(true);
        }
        OwnThread::mark(nullptr);
        source.left->release();
        source.end();  // the calibrator may be gone from here on
    }                  // detached from the Java VM
}

void Calibrator::processReaderFrame(cv::Mat& left, cv::Mat& right, ReaderSession& source, JNIEnv* env) {
    std::vector<cv::Point2d> pointsLeft;
    std::vector<cv::Point2d> pointsRight;
    if (source.pair) {
        DetectStereoPoints(left, right, pointsLeft, pointsRight, true);
    } else if (source.concatenated) {
        detectConcatenated(left, right, source.splitSelect);
    } else {
        DetectPoints(left, pointsLeft, true);
    }
    if (!source.stopRequested()) previewReaderFrame(left, right);
    callbackListener(left, env);
}

// The frame holds the left view in its left half and the right view in its right half.
void Calibrator::detectConcatenated(cv::Mat& left, cv::Mat& right, int splitSelect) {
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
    if (!previewEnabled) return;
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
