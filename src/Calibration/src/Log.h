#pragma once

#include "LensquireExport.h"

#include <atomic>
#include <cstddef>

// Console log of the library: one line per message on standard output, flushed at once.
// A message of level n is written when LOG_LEVEL is at least n; 0 silences the log.
class LENSQUIRE_EXPORT Log {
public:
    static constexpr int LEVEL_ERROR = 1;
    static constexpr int LEVEL_WARNING = 2;
    static constexpr int LEVEL_INFO = 3;
    static constexpr int LEVEL_DEBUG = 4;
    static constexpr int LEVEL_TRACE = 5;

    // The global threshold, initially 4 (debug). Atomic because any thread may log while
    // the facade changes it.
    static std::atomic<int> LOG_LEVEL;

    // printf-style messages; outside text (paths, contents) goes in as an argument, never as the format.
    static void error(char const* format, ...) __attribute__((format(printf, 1, 2)));
    static void warn(char const* format, ...) __attribute__((format(printf, 1, 2)));
    static void info(char const* format, ...) __attribute__((format(printf, 1, 2)));
    static void debug(char const* format, ...) __attribute__((format(printf, 1, 2)));
    static void trace(char const* format, ...) __attribute__((format(printf, 1, 2)));

    // A sink takes each line that passes the level (prefix included, no newline) in place of
    // standard output, on the logging thread; false hands the line back to standard output. A line
    // logged from inside the sink goes to standard output. Null restores the console.
    using Sink = bool (*)(int level, char const* line, std::size_t length);
    static void setSink(Sink sink);
};
