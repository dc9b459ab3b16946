#pragma once

#include <atomic>
#include <exception>

namespace solver {

// Raised out of a solve whose stop was asked for; the solve writes none of its outputs then.
class SolveStopped : public std::exception {
public:
    char const* what() const noexcept override;
};

// While a scope lives, the solves on its thread poll `flag` between iterations, trial steps and
// views (the view workers of the solve poll it too) and raise SolveStopped once it is set. Scopes
// nest; the innermost one counts.
class StopScope {
public:
    explicit StopScope(std::atomic<bool> const& flag);
    ~StopScope();
    StopScope(StopScope const&) = delete;
    StopScope& operator=(StopScope const&) = delete;

private:
    std::atomic<bool> const* outer;
};

// The flag of the calling thread's innermost scope, or null.
std::atomic<bool> const* currentStopFlag();

// Raises SolveStopped when `flag` (may be null) is set.
void pollStop(std::atomic<bool> const* flag);

// Raises SolveStopped when the flag of the calling thread's scope is set.
inline void pollStop() { pollStop(currentStopFlag()); }

}  // namespace solver
