// The slot and thread of one kind of pushed frame.
#include "FrameGrabber.h"

#include "Log.h"
#include "frames/JavaThreadAttachment.h"
#include "frames/OwnThread.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace {

// A waiting frame is dropped: the text emptied, the matrix released.
void empty(std::string& text) { std::string().swap(text); }
void empty(cv::Mat& matrix) { matrix.release(); }

}  // namespace

template <typename Frame>
bool FrameGrabber<Frame>::open(JavaVM* vm, Process process, std::string threadName) {
    unsigned session;
    {
        std::lock_guard<std::mutex> lock(slotMutex);
        if (running) return false;
        running = true;
        session = ++currentSession;
        // A frame left from before a close whose thread has not ended yet is not this open's.
        if (framePending) ++slotDrops;
        empty(pending);
        framePending = false;
    }
    {
        std::lock_guard<std::mutex> lock(threadsMutex);
        ++liveThreads;
    }
    if (threadName.empty()) threadName = this->threadName;
    auto body = [this, session, vm, process = std::move(process), name = std::move(threadName)] {
        serve(session, vm, process, name.c_str());
        std::lock_guard<std::mutex> lock(threadsMutex);  // the last touch of this object
        --liveThreads;
        threadsEnded.notify_all();
    };
    try {
        std::thread(std::move(body)).detach();
    } catch (std::system_error const& e) {
        Log::error("The grabber thread could not start: %s", e.what());
        running = false;
        std::lock_guard<std::mutex> lock(threadsMutex);
        --liveThreads;
    }
    return true;
}

template <typename Frame>
void FrameGrabber<Frame>::close() {
    running = false;
}

template <typename Frame>
void FrameGrabber<Frame>::waitUntilEnded() {
    std::unique_lock<std::mutex> lock(threadsMutex);
    threadsEnded.wait(lock, [this] { return liveThreads == 0; });
}

template <typename Frame>
void FrameGrabber<Frame>::offer(Frame const& frame, int frameTag) {
    std::lock_guard<std::mutex> lock(slotMutex);
    if (framePending) ++slotDrops;
    pending = frame;
    pendingTag = frameTag;
    framePending = true;
}

template <typename Frame>
bool FrameGrabber<Frame>::hasWaitingFrame() {
    std::lock_guard<std::mutex> lock(slotMutex);
    return framePending;
}

template <typename Frame>
bool FrameGrabber<Frame>::take(unsigned session, Frame& frame, int& frameTag) {
    std::lock_guard<std::mutex> lock(slotMutex);
    if (!framePending || !isCurrent(session)) return false;
    frame = pending;
    frameTag = pendingTag;
    framePending = false;
    return true;
}

// Only the thread of the current open (or of the last one, once closed) empties the slot, so a
// thread that is ending never drops a frame pushed for the open after it.
template <typename Frame>
void FrameGrabber<Frame>::discardWaiting(unsigned session) {
    std::lock_guard<std::mutex> lock(slotMutex);
    if (currentSession != session) return;
    if (framePending) ++slotDrops;
    empty(pending);
    framePending = false;
}

// An error while processing one frame is logged and the thread goes on with the next one: nothing
// could catch it on this thread.
template <typename Frame>
void FrameGrabber<Frame>::serve(unsigned session, JavaVM* vm, Process const& process, char const* name) {
    OwnThread::mark(this);
    {
        JavaThreadAttachment java(vm, name);
        Log::info("%s", startedText);
        while (isCurrent(session)) {
            Frame frame;
            int frameTag = 0;
            if (!take(session, frame, frameTag) || frame.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            try {
                process(frame, frameTag, java.env());
            } catch (std::exception const& e) {
                Log::error("Processing a frame failed: %s", e.what());
            } catch (...) {
                Log::error("Processing a frame failed with an unknown error.");
            }
        }
        discardWaiting(session);
    }
    Log::info("%s", exitedText);
}

template class FrameGrabber<std::string>;
template class FrameGrabber<cv::Mat>;
