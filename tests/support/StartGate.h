#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testsupport {

// Releases all of a number of threads at once, so that their work overlaps from the first step.
// The wait is bounded: a thread that never arrives fails the others' arrival instead of hanging them.
class StartGate {
public:
    explicit StartGate(int parties) : waiting(parties) {}

    // True when every party arrived within the limit.
    bool arriveAndWait(std::chrono::milliseconds limit = std::chrono::minutes(2)) {
        std::unique_lock<std::mutex> lock(mutex);
        if (--waiting <= 0) {
            changed.notify_all();
            return true;
        }
        return changed.wait_for(lock, limit, [this] { return waiting <= 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int waiting;  // guarded by mutex
};

}  // namespace testsupport
