#include "Log.h"
#include "ScopedLogLevel.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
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

TEST_F(LogTest, StartsAtDebugLevel) { EXPECT_EQ(Log::LOG_LEVEL.load(), 4); }

TEST_F(LogTest, ThresholdSelectsLevelsAndPrefixes) {
    const std::vector<std::string> lines = {"ERROR : e 1\n", "WARN  : w two\n", "INFO  : i 3.0\n", "DEBUG : d\n",
                                            "TRACE : t\n"};
    for (int level = 0; level <= 5; ++level) {
        Log::LOG_LEVEL = level;
        std::string expected;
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
        char text[400] = {0};
        ASSERT_EQ(std::sscanf(line.c_str(), "INFO  : %d %399s %d", &t, text, &i), 3) << line;
        EXPECT_EQ(text, payload);
    }
    EXPECT_EQ(count, threads * perThread);
}

}  // namespace
