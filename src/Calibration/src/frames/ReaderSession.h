#pragma once

#include <opencv2/videoio.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// One open source and its reader thread. The session owns the captures, so a reader that a close
// stops stays with what it reads: a close that gives up waiting for a read the source does not
// answer never frees a capture under it. The reader uses the calibrator only inside a frame
// (inFrame); once stop is set and no frame is in progress, it never touches the calibrator again.
struct ReaderSession {
    std::unique_ptr<cv::VideoCapture> left;
    std::shared_ptr<cv::VideoCapture> right;  // the right camera of a pair, or null; the calibrator keeps
                                              // it too, since a single-camera close leaves it open
    bool pair = false;                        // fixed before the thread starts
    bool concatenated = false;
    int splitSelect = -1;
    // A location or pipeline the reader opens into `left` before its first read; it must not touch
    // the calibrator. Empty when the open was made before the thread started.
    std::function<bool(cv::VideoCapture&)> opener;

    std::mutex mutex;  // a leaf: guards the fields below, held only to read or change them
    std::condition_variable changed;
    std::thread::id thread;     // the reader's, set before it starts
    bool stop = false;          // set by a close or the destruction; never cleared
    bool inFrame = false;       // the reader is processing a frame (detection, preview, listener)
    bool ended = false;         // the reader has released the captures and left the calibrator
    bool releaseRight = false;  // the reader releases the right camera too as it ends
    unsigned long frames = 0;   // frames processed
    bool opening = false;       // the reader's own open has not returned yet; set before it starts
    bool opened = false;        // that open's outcome

    void openDone(bool outcome) {
        std::lock_guard<std::mutex> lock(mutex);
        opening = false;
        opened = outcome;
        changed.notify_all();
    }
    enum class OpenOutcome { OPENED, FAILED, STOPPED, TIMED_OUT };
    // The opening thread's wait for the reader's open: at most `limit`, ended at once by a stop.
    OpenOutcome awaitOpen(std::chrono::steady_clock::duration limit) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, limit, [&] { return !opening || stop; });
        if (stop) return OpenOutcome::STOPPED;
        if (opening) return OpenOutcome::TIMED_OUT;
        return opened ? OpenOutcome::OPENED : OpenOutcome::FAILED;
    }

    // The reader: enterFrame gives false once a stop is requested, and the thread is to end.
    bool enterFrame() {
        std::lock_guard<std::mutex> lock(mutex);
        if (stop) return false;
        inFrame = true;
        return true;
    }
    void leaveFrame(bool processed) {
        std::lock_guard<std::mutex> lock(mutex);
        if (processed) ++frames;
        inFrame = false;
        changed.notify_all();
    }
    void end() {
        std::lock_guard<std::mutex> lock(mutex);
        if (right && releaseRight) right->release();
        ended = true;
        changed.notify_all();
    }
    bool stopRequested() {
        std::lock_guard<std::mutex> lock(mutex);
        return stop;
    }
    bool idleAfterFrames() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames > 0 && !inFrame && !ended;
    }
    bool stillOpening() {
        std::lock_guard<std::mutex> lock(mutex);
        return opening;
    }
    bool hasEnded() {
        std::lock_guard<std::mutex> lock(mutex);
        return ended;
    }

    // Asks the reader to stop (and to release the right camera too); true when it runs on the
    // calling thread.
    bool requestStop(bool withRight) {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        releaseRight = releaseRight || withRight;
        changed.notify_all();
        return thread == std::this_thread::get_id();
    }

    // Waits until the reader has ended, or until it is in no frame and `limit` has passed: a read
    // that the source does not answer is left to the reader, which ends after it. An open still in
    // progress is not waited for: the reader never enters a frame after it. True when ended.
    bool awaitEnd(std::chrono::steady_clock::duration limit) {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_until(lock, deadline, [&] { return ended || (opening && stop); });
        changed.wait(lock, [&] { return ended || !inFrame; });
        return ended;
    }

    // Waits until the reader will never touch the calibrator again: ended, or stopped outside a frame.
    void awaitLeft() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return ended || (stop && !inFrame); });
    }
};
