/*
 * Keeps the calling thread's current stop flag, which pollStop turns into an exception; scopes
 * save and restore the outer flag, so they must end in reverse order on their own thread.
 */
#include "SolveStop.h"

namespace solver {

namespace {

thread_local std::atomic<bool> const* scopeFlag = nullptr;

}  // namespace

char const* SolveStopped::what() const noexcept { return "The solve was stopped."; }

StopScope::StopScope(std::atomic<bool> const& flag) : outer(scopeFlag) { scopeFlag = &flag; }

StopScope::~StopScope() { scopeFlag = outer; }

std::atomic<bool> const* currentStopFlag() { return scopeFlag; }

void pollStop(std::atomic<bool> const* flag) {
    if (flag != nullptr && flag->load(std::memory_order_relaxed)) throw SolveStopped();
}

}  // namespace solver
