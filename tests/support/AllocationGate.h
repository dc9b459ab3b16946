#pragma once

#include <opencv2/core.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace testsupport {

// Holds every OpenCV matrix allocation made on a thread other than the one that built the gate,
// until the gate opens. A solve started on a thread of its own thus stops at its first matrix,
// after its start step, so a test can look at the calibrator while the solve is certain to be
// running. Build it before the other threads start and let no other thread use OpenCV meanwhile
// (cv::setNumThreads(0) keeps OpenCV's own workers out). A held thread waits at most 5 minutes.
class AllocationGate : public cv::MatAllocator {
public:
    AllocationGate();   // becomes OpenCV's default allocator
    ~AllocationGate();  // opens, waits for the held threads to leave, restores the previous allocator
    AllocationGate(AllocationGate const&) = delete;
    AllocationGate& operator=(AllocationGate const&) = delete;

    // True once a thread waits at the gate; false when none came within `limit`.
    bool waitUntilHeld(std::chrono::milliseconds limit);
    void open();

    cv::UMatData* allocate(int dims, int const* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                           cv::UMatUsageFlags usageFlags) const override;
    bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usageFlags) const override;
    void deallocate(cv::UMatData* data) const override;

private:
    void holdOtherThreads() const;

    const std::thread::id owner = std::this_thread::get_id();
    cv::MatAllocator* const previous;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    mutable int held = 0;     // threads waiting at the gate now
    mutable int arrived = 0;  // threads that came to the gate so far
    bool opened = false;
};

}  // namespace testsupport
