#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace solver {

// Threads that share a solve's per-view work, kept for the whole solve: each pass gives every
// thread, the caller's included, a contiguous range of the views. The work writes each view's
// results to that view's own slot and the caller sums them in view order afterwards, so results
// never depend on the number of threads.
class ViewWorkers {
public:
    // `threads` counts the caller's thread; 1 or less runs everything on the caller's thread.
    explicit ViewWorkers(int threads);
    ~ViewWorkers();
    ViewWorkers(ViewWorkers const&) = delete;
    ViewWorkers& operator=(ViewWorkers const&) = delete;

    // Runs work(i) for every i in [0, count) and returns when all have run; an error of the work
    // is raised here, the one of the lowest range first. Every thread polls the caller's stop flag
    // (see SolveStop.h) before each view.
    void run(int count, std::function<void(int)> const& work);

    // The thread count of solves, the caller's thread included: 1 by default; 0 restores that.
    static void setThreadCount(int threads);
    static int threadCount();

private:
    void workerLoop(int index);
    void runRange(int index, int count, std::function<void(int)> const& work,
                  std::atomic<bool> const* stopFlag) noexcept;

    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable started;                 // a pass or the stop was posted; guarded by mutex
    std::condition_variable finished;                // a worker ended its range; guarded by mutex
    long generation = 0;                             // guarded by mutex: counts the passes posted
    int pending = 0;                                 // guarded by mutex: workers still busy in this pass
    bool stopping = false;                           // guarded by mutex
    int count = 0;                                   // of the current pass; guarded by mutex
    std::function<void(int)> const* work = nullptr;  // of the current pass; guarded by mutex
    std::atomic<bool> const* stop = nullptr;         // the caller's stop flag in this pass; guarded by mutex
    std::vector<std::exception_ptr> errors;          // one per range, written by its thread
};

}  // namespace solver
