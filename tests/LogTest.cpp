/*
 * Checks the logger by capturing standard output around calls to it and comparing the exact text.
 * A helper logs one line at each of the five levels, and the tests run it under different
 * thresholds and sinks to see which lines come out and where. The threshold, the installed sink
 * and the list the sinks fill are global, so a test must not leave them changed for the next: the
 * fixture puts the threshold back, and the sink test ends by installing null.
 */
#include "Log.h"
#include "ScopedLogLevel.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Restores the global threshold after each test.
class LogTest : public ::testing::Test {
protected:
    testsupport::ScopedLogLevel const restored{Log::LOG_LEVEL};
};

std::string logEveryLevel() {
    testing::internal::CaptureStdout();
    Log::error("e %d", 1);
    Log::warn("w %s", "two");
    Log::info("i %.1f", 3.0);
    Log::debug("d");
    Log::trace("t");
    return testing::internal::GetCapturedStdout();
}

// Holds only while tests run earlier in the same process restore the level.
TEST_F(LogTest, StartsAtDebugLevel) { EXPECT_EQ(Log::LOG_LEVEL.load(), 4); }

TEST_F(LogTest, ThresholdSelectsLevelsAndPrefixes) {
    const std::vector<std::string> lines = {"ERROR : e 1\n", "WARN  : w two\n", "INFO  : i 3.0\n", "DEBUG : d\n",
                                            "TRACE : t\n"};
    for (int level = 0; level <= 5; ++level) {
        Log::LOG_LEVEL = level;
        std::string expected;
        // Level 2, for example, expects the first two lines, error and warning; level 0 expects
        // silence.
        for (int i = 0; i < level; ++i) expected += lines[i];
        EXPECT_EQ(logEveryLevel(), expected) << "level " << level;
    }
}

TEST_F(LogTest, OutsideTextIsNotAFormat) {
    testing::internal::CaptureStdout();
    Log::error("Cannot open file: %s", "odd%s%n%dname");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR : Cannot open file: odd%s%n%dname\n");
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
    int const threads = 8, perThread = 200;
    const std::string payload(300, 'x');
    testing::internal::CaptureStdout();
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is copied because the loop goes on changing it; the rest outlives the
        // threads, which are joined below.
        writers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) Log::info("%d %s %d", t, payload.c_str(), i);
        });
    }
    for (auto& writer : writers) writer.join();
    std::istringstream output(testing::internal::GetCapturedStdout());

    int count = 0;
    std::string line;
    while (std::getline(output, line)) {
        ++count;
        int t = -1, i = -1;
        // Room for the 399 characters that sscanf may store and the terminator; the payload needs
        // 300.
        char text[400] = {0};
        // A line torn or mixed with another would lose its prefix, a number or part of the
        // payload.
        ASSERT_EQ(std::sscanf(line.c_str(), "INFO  : %d %399s %d", &t, text, &i), 3) << line;
        EXPECT_EQ(text, payload);
    }
    EXPECT_EQ(count, threads * perThread);
}

// A sink takes the lines that pass the level in place of standard output, prefix included and
// without the newline; one that answers false, and a line logged from inside it, go to standard
// output; null restores standard output.
std::vector<std::pair<int, std::string>> sunk;
// Sinks are passed as plain function pointers and cannot capture, hence the global list.
bool takeAll(int level, char const* line, std::size_t length) {
    sunk.emplace_back(level, std::string(line, length));
    return true;
}
bool declineWarnings(int level, char const* line, std::size_t length) {
    if (level == Log::LEVEL_WARNING) return false;
    sunk.emplace_back(level, std::string(line, length));
    Log::info("inside the sink");
    return true;
}

TEST_F(LogTest, ASinkTakesTheLinesInsteadOfStandardOutput) {
    Log::LOG_LEVEL = 3;
    sunk.clear();
    Log::setSink(&takeAll);
    EXPECT_EQ(logEveryLevel(), "");
    EXPECT_EQ(sunk, (std::vector<std::pair<int, std::string>>{
                        {1, "ERROR : e 1"}, {2, "WARN  : w two"}, {3, "INFO  : i 3.0"}}));

    sunk.clear();
    Log::setSink(&declineWarnings);
    // The error is taken and the sink's own line printed, the warning is declined and printed
    // itself, then the info line goes the way of the error.
    EXPECT_EQ(logEveryLevel(), "INFO  : inside the sink\nWARN  : w two\nINFO  : inside the sink\n");
    EXPECT_EQ(sunk, (std::vector<std::pair<int, std::string>>{{1, "ERROR : e 1"}, {3, "INFO  : i 3.0"}}));

    sunk.clear();
    Log::setSink(nullptr);
    EXPECT_EQ(logEveryLevel(), "ERROR : e 1\nWARN  : w two\nINFO  : i 3.0\n");
    EXPECT_TRUE(sunk.empty());
}

}  // namespace
