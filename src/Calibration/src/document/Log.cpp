/*
 * Formats printf-style messages behind a severity prefix and offers each finished line to the
 * installed sink, falling back to stdout when there is none or it declines.
 */
#include "Log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

std::atomic<int> Log::LOG_LEVEL{4};

namespace {

std::mutex outputMutex;  // keeps lines from several threads whole
std::atomic<Log::Sink> sink{nullptr};
thread_local bool insideSink = false;  // a line logged by the sink itself goes to the console

void writeLine(int level, char const* prefix, char const* format, va_list args) {
    // A level equal to LOG_LEVEL still passes; higher ones return before any formatting.
    if (Log::LOG_LEVEL.load() < level) return;

    // Measuring consumes an argument list, so it runs on a copy and leaves args for the real
    // formatting.
    va_list measure;
    va_copy(measure, args);
    int const length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return;

    std::string line(prefix);
    const size_t start = line.size();
    // The extra byte takes vsnprintf's terminator, then the newline: prefix 8 plus text 5 gives 14
    // bytes.
    line.resize(start + static_cast<size_t>(length) + 1);
    std::vsnprintf(&line[start], static_cast<size_t>(length) + 1, format, args);
    line[start + static_cast<size_t>(length)] = '\n';

    Log::Sink const target = sink.load();
    if (target != nullptr && !insideSink) {
        insideSink = true;
        // The length passed excludes the newline, but the buffer still holds it, so a sink must go
        // by the length.
        bool const taken = target(level, line.c_str(), line.size() - 1);
        insideSink = false;
        if (taken) return;
    }
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

void Log::setSink(Sink newSink) { sink = newSink; }

#define LOG_LEVEL_FUNCTION(name, level, prefix) \
    void Log::name(char const* format, ...) {   \
        va_list args;                           \
        va_start(args, format);                 \
        writeLine(level, prefix, format, args); \
        va_end(args);                           \
    }

LOG_LEVEL_FUNCTION(error, LEVEL_ERROR, "ERROR : ")
LOG_LEVEL_FUNCTION(warn, LEVEL_WARNING, "WARN  : ")
LOG_LEVEL_FUNCTION(info, LEVEL_INFO, "INFO  : ")
LOG_LEVEL_FUNCTION(debug, LEVEL_DEBUG, "DEBUG : ")
LOG_LEVEL_FUNCTION(trace, LEVEL_TRACE, "TRACE : ")
