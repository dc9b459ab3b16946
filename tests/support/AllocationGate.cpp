/*
 * Takes the place of OpenCV's default matrix allocator and stops threads other than the owner when
 * they allocate, until the gate is opened. waitUntilHeld reports the first arrival and open lets
 * the held threads go on. One mutex and one condition variable serve the counters and the opened
 * flag.
 */
#include "AllocationGate.h"

namespace testsupport {

AllocationGate::AllocationGate() : previous(cv::Mat::getDefaultAllocator()) { cv::Mat::setDefaultAllocator(this); }

AllocationGate::~AllocationGate() {
    open();
    std::unique_lock<std::mutex> lock(mutex);
    // Woken threads still use the mutex and condition variable, so they must leave before these
    // are destroyed.
    changed.wait_for(lock, std::chrono::minutes(5), [this] { return held == 0; });
    cv::Mat::setDefaultAllocator(previous);
}

bool AllocationGate::waitUntilHeld(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [this] { return arrived > 0; });
}

void AllocationGate::open() {
    std::lock_guard<std::mutex> lock(mutex);
    opened = true;
    changed.notify_all();
}

void AllocationGate::holdOtherThreads() const {
    if (std::this_thread::get_id() == owner) return;
    std::unique_lock<std::mutex> lock(mutex);
    // held falls again when a thread leaves, while arrived only grows, so waitUntilHeld notices
    // even a thread already gone.
    ++held;
    ++arrived;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::minutes(5), [this] { return opened; });
    --held;
    changed.notify_all();
}

// The matrices themselves come from OpenCV's own allocator, which also frees them.
cv::UMatData* AllocationGate::allocate(int dims, int const* sizes, int type, void* data, size_t* step,
                                       cv::AccessFlag flags, cv::UMatUsageFlags usageFlags) const {
    holdOtherThreads();
    return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usageFlags);
}

bool AllocationGate::allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usageFlags) const {
    return cv::Mat::getStdAllocator()->allocate(data, flags, usageFlags);
}

void AllocationGate::deallocate(cv::UMatData* data) const { cv::Mat::getStdAllocator()->deallocate(data); }

}  // namespace testsupport
