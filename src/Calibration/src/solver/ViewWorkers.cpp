/*
 * Splits a pass of indexed work into contiguous ranges and runs them on long-lived threads plus
 * the calling one. A pass is posted under the mutex by raising the generation; the workers copy
 * its data, run their ranges and count themselves off. The caller works through range 0, waits for
 * the count to reach zero, and only then raises a stored error. Passes must not overlap, since
 * they share one set of fields.
 */
#include "ViewWorkers.h"

#include "SolveStop.h"

#include <algorithm>
#include <atomic>
#include <system_error>

namespace solver {

namespace {

std::atomic<int> configuredThreads{0};  // 0: the default

}  // namespace

void ViewWorkers::setThreadCount(int threads) { configuredThreads = std::max(threads, 0); }

// One thread unless set otherwise: detection keeps running beside a solve, and on a busy machine
// more threads made solves slower, not faster.
int ViewWorkers::threadCount() {
    int const configured = configuredThreads;
    return configured > 0 ? configured : 1;
}

// A thread that cannot be started leaves its share to the others.
ViewWorkers::ViewWorkers(int threadCount) {
    try {
        for (int index = 1; index < threadCount; ++index) threads.emplace_back([this, index] { workerLoop(index); });
    } catch (std::system_error const&) {
    }
    // Sized by the threads that did start, because runRange takes the number of ranges from it;
    // workers don't touch it before the first pass.
    errors.resize(threads.size() + 1);
}

ViewWorkers::~ViewWorkers() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    started.notify_all();
    for (std::thread& thread : threads) thread.join();
}

void ViewWorkers::runRange(int index, int total, std::function<void(int)> const& task,
                           std::atomic<bool> const* stopFlag) noexcept {
    int const ranges = static_cast<int>(errors.size());
    // Adjacent ranges share a bound, so no index is lost or repeated: 10 items in 3 ranges give
    // 0-2, 3-5 and 6-9.
    int const first = static_cast<int>(static_cast<long>(total) * index / ranges);
    int const last = static_cast<int>(static_cast<long>(total) * (index + 1) / ranges);
    try {
        for (int i = first; i < last; ++i) {
            pollStop(stopFlag);
            task(i);
        }
    } catch (...) {
        // Ends this range only; the others run on. An exception leaving a thread would terminate
        // the process.
        errors[index] = std::current_exception();
    }
}

void ViewWorkers::workerLoop(int index) {
    long seen = 0;
    for (;;) {
        int total;
        std::function<void(int)> const* task;
        std::atomic<bool> const* stopFlag;
        {
            std::unique_lock<std::mutex> lock(mutex);
            started.wait(lock, [&] { return stopping || generation != seen; });
            if (stopping) return;
            seen = generation;
            total = count;
            task = work;
            stopFlag = stop;
        }
        runRange(index, total, *task, stopFlag);
        {
            std::lock_guard<std::mutex> lock(mutex);
            --pending;
        }
        finished.notify_one();
    }
}

void ViewWorkers::run(int total, std::function<void(int)> const& task) {
    std::fill(errors.begin(), errors.end(), nullptr);
    std::atomic<bool> const* const stopFlag = currentStopFlag();
    if (!threads.empty()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            count = total;
            work = &task;
            stop = stopFlag;
            pending = static_cast<int>(threads.size());
            ++generation;
        }
        started.notify_all();
    }
    runRange(0, total, task, stopFlag);
    if (!threads.empty()) {
        std::unique_lock<std::mutex> lock(mutex);
        // The workers use the caller's task through a pointer, so returning earlier would leave it
        // dangling.
        finished.wait(lock, [&] { return pending == 0; });
    }
    for (std::exception_ptr const& error : errors)
        if (error) std::rethrow_exception(error);
}

}  // namespace solver
