#pragma once

#include "JniTypes.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// One kind of pushed frame (Base64 text or a matrix): a slot holding the newest frame that waits,
// the busy flag that drops a frame arriving while one of this kind is processed, and the grabber
// thread that processes whatever the slot holds.
//
// A thread belongs to one open: a close ends it after at most one more pass (the frame it
// processes, or one 10 ms sleep), and an open that follows at once starts a thread of its own while
// the old one finishes, without taking or discarding the new open's frames. Its owner waits for
// for every thread with waitUntilEnded, after a close, before releasing what the threads use.
template <typename Frame>
class FrameGrabber {
public:
    // Processes one frame on the grabber thread; env is the thread's JNI environment (or null).
    using Process = std::function<void(Frame& frame, int frameTag, JNIEnv* env)>;

    // The thread's name in the Java VM, and its info lines as it starts and as it exits.
    FrameGrabber(char const* threadName, char const* startedText, char const* exitedText)
        : threadName(threadName), startedText(startedText), exitedText(exitedText) {}
    FrameGrabber(FrameGrabber const&) = delete;
    FrameGrabber& operator=(FrameGrabber const&) = delete;

    // Thread. open gives false, and does nothing, while the grabber runs. The thread attaches to
    // the Java VM (when not null) for its whole life, under threadName, or the grabber's own name
    // when that is empty.
    bool open(JavaVM* vm, Process process, std::string threadName = std::string());
    void close();           // asks the thread to end; does not wait
    void waitUntilEnded();  // until every thread of this grabber has ended; after a close
    bool isRunning() const { return running; }

    // Slot: a frame waits here, replacing one already waiting, until the thread takes it.
    void offer(Frame const& frame, int frameTag);
    bool hasWaitingFrame();

    // Frames dropped by design since construction: refused by the busy flag, and replaced in the
    // slot by a newer frame or emptied from it by an open or the end of a thread.
    struct DropCounts {
        std::uint64_t busy = 0;
        std::uint64_t slot = 0;
    };
    DropCounts drops() const { return {busyDrops.load(), slotDrops.load()}; }

    // The busy flag, held for the processing of one frame: a Turn taken while another one is held
    // is refused, and its frame is to be dropped.
    class Turn {
    public:
        explicit Turn(FrameGrabber& grabber) : busy(grabber.busy), granted(!grabber.busy.exchange(true)) {
            if (!granted) ++grabber.busyDrops;
        }
        ~Turn() {
            if (granted) busy = false;
        }
        Turn(Turn const&) = delete;
        Turn& operator=(Turn const&) = delete;
        explicit operator bool() const { return granted; }

    private:
        std::atomic<bool>& busy;
        bool const granted;
    };

private:
    void serve(unsigned session, JavaVM* vm, Process const& process, char const* name);
    bool take(unsigned session, Frame& frame, int& frameTag);  // false when nothing is for this session
    void discardWaiting(unsigned session);
    bool isCurrent(unsigned session) const { return running && currentSession == session; }

    char const* const threadName;
    char const* const startedText;
    char const* const exitedText;

    std::atomic<bool> running{false};         // the grabber is wanted; set by open, cleared by close
    std::atomic<unsigned> currentSession{0};  // counts the opens; changed under slotMutex

    std::mutex slotMutex;  // guards the slot; held only to copy into or out of it
    Frame pending;         // the waiting frame: a copy of a text, a header sharing a matrix's pixels
    int pendingTag = 0;
    bool framePending = false;

    std::atomic<bool> busy{false};  // a frame of this kind is being processed right now

    std::atomic<std::uint64_t> busyDrops{0};
    std::atomic<std::uint64_t> slotDrops{0};

    std::mutex threadsMutex;
    std::condition_variable threadsEnded;
    int liveThreads = 0;  // guarded by threadsMutex
};

extern template class FrameGrabber<std::string>;
extern template class FrameGrabber<cv::Mat>;
