#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// How long a test waits by default for what another thread, a child process or a window system
// does: generous enough for the sanitizer builds on a loaded two-core machine.
inline constexpr std::chrono::milliseconds EVENTUALLY_LIMIT{std::chrono::seconds(120)};

// Polls until the condition holds; false when it still did not after the limit. A test asserts on
// the result, so a wait that never ends fails the test instead of hanging it.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = EVENTUALLY_LIMIT) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace testsupport
