#pragma once

#include "Log.h"

namespace testsupport {

// Sets the library's log level for a scope and restores the level it found, however the scope
// ends; a test or fixture that quiets the log leaves the next one the level it expects.
class ScopedLogLevel {
public:
    explicit ScopedLogLevel(int level) : previous(Log::LOG_LEVEL) { Log::LOG_LEVEL = level; }
    ~ScopedLogLevel() { Log::LOG_LEVEL = previous; }
    ScopedLogLevel(ScopedLogLevel const&) = delete;
    ScopedLogLevel& operator=(ScopedLogLevel const&) = delete;

private:
    int const previous;
};

}  // namespace testsupport
