#include "Log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

std::atomic<int> Log::LOG_LEVEL{4};

namespace {

std::mutex outputMutex;  // keeps lines from several threads whole

void writeLine(int level, char const* prefix, char const* format, va_list args) {
    if (Log::LOG_LEVEL.load() < level) return;

    va_list measure;
    va_copy(measure, args);
    int const length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return;

    std::string line(prefix);
    const size_t start = line.size();
    line.resize(start + static_cast<size_t>(length) + 1);
    std::vsnprintf(&line[start], static_cast<size_t>(length) + 1, format, args);
    line[start + static_cast<size_t>(length)] = '\n';

    std::lock_guard<std::mutex> lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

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
