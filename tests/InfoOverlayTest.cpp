/*
 * Checks the text, position and colour of the lines that the overlay composer returns for a
 * snapshot count, goal, image size, status code and frame time in seconds. Nothing is drawn: the
 * tests compare the returned values and pick lines by index, so the order of the list is part of
 * what they fix. Two parameterised suites cover the limits where the goal appears and where the
 * speed rating changes.
 */
#include "engine/InfoOverlay.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Channels run blue, green, red as OpenCV draws them, so (0, 255, 255) is yellow.
const cv::Scalar WHITE(255, 255, 255, 0);
const cv::Scalar GREEN(0, 255, 0);
const cv::Scalar YELLOW(0, 255, 255);
const cv::Scalar RED(0, 0, 255);

// List order is not top to bottom: the snapshot line comes first but sits at y 60, below the
// version at y 20. The rate shares y 100 with its label and is a separate entry, so it alone is
// coloured.
TEST(InfoOverlay, SixLinesInDrawingOrder) {
    auto const lines = InfoOverlay::compose(3, -1, cv::Size(640, 480), 100, 0.032);
    ASSERT_EQ(lines.size(), 6u);
    const std::vector<std::pair<std::string, cv::Point>> expected = {
        {"snapshot: 3", {10, 60}},       {"image size: [640 x 480]", {10, 40}}, {"version: 5.1.0", {10, 20}},
        {"status: NOT READY", {10, 80}}, {"performances:", {10, 100}},          {"excellent (31.2)", {130, 100}},
    };
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(lines[i].text, expected[i].first) << i;
        EXPECT_EQ(lines[i].origin, expected[i].second) << i;
        EXPECT_EQ(lines[i].colour, i < 5 ? WHITE : GREEN) << i;
    }
}

TEST(InfoOverlay, ImageSizeIsColumnsThenRows) {
    EXPECT_EQ(InfoOverlay::compose(0, -1, cv::Size(1280, 720), 100, 0.1)[1].text, "image size: [1280 x 720]");
}

struct GoalCase {
    int goal;
    std::string line;
};

class SnapshotLine : public ::testing::TestWithParam<GoalCase> {};

TEST_P(SnapshotLine, ShowsTheGoalFromSixPoses) {
    EXPECT_EQ(InfoOverlay::compose(4, GetParam().goal, cv::Size(640, 480), 200, 0.05)[0].text, GetParam().line);
}

// Goals 5 and 6 lie on either side of the limit; -1 is what the calibrator reports without an
// assistant.
INSTANTIATE_TEST_SUITE_P(InfoOverlay, SnapshotLine,
                         ::testing::Values(GoalCase{-1, "snapshot: 4"}, GoalCase{5, "snapshot: 4"},
                                           GoalCase{6, "snapshot: 4 / 6"}, GoalCase{12, "snapshot: 4 / 12"}));

TEST(InfoOverlay, StatusNames) {
    EXPECT_EQ(InfoOverlay::statusName(100), "NOT READY");
    EXPECT_EQ(InfoOverlay::statusName(200), "READY");
    EXPECT_EQ(InfoOverlay::statusName(300), "COMPLETED");
    EXPECT_EQ(InfoOverlay::statusName(400), "PROGRESS");
    EXPECT_EQ(InfoOverlay::statusName(0), "UNKNOWN");
    // Codes must match exactly: 250, between READY and COMPLETED, is not rounded to either.
    EXPECT_EQ(InfoOverlay::statusName(250), "UNKNOWN");
    EXPECT_EQ(InfoOverlay::compose(0, -1, cv::Size(640, 480), 7, 0.1)[3].text, "status: UNKNOWN");
}

struct RateCase {
    double seconds;
    std::string text;
    cv::Scalar colour;
};

class PerformanceLine : public ::testing::TestWithParam<RateCase> {};

TEST_P(PerformanceLine, LabelRateAndColour) {
    auto const line = InfoOverlay::compose(0, -1, cv::Size(640, 480), 100, GetParam().seconds)[5];
    EXPECT_EQ(line.text, GetParam().text);
    EXPECT_EQ(line.colour, GetParam().colour);
}

// The rate is 1 / seconds, printed to three significant digits, but its whole part picks the
// rating: from 31 excellent, 23 good, 16 medium, 8 low, below that poor. So 30.9 counts as 30 and
// is only good, and 15.5 counts as 15 and is low. A zero time gives infinity and the top rating.
INSTANTIATE_TEST_SUITE_P(
    InfoOverlay, PerformanceLine,
    ::testing::Values(RateCase{0.032, "excellent (31.2)", GREEN}, RateCase{0.05, "medium (20)", YELLOW},
                      RateCase{0.2, "poor (5)", RED}, RateCase{1.0 / 31.0, "excellent (31)", GREEN},
                      RateCase{1.0 / 30.9, "good (30.9)", cv::Scalar(0, 255, 128)},
                      RateCase{1.0 / 23.0, "good (23)", cv::Scalar(0, 255, 128)},
                      RateCase{1.0 / 22.99, "medium (23)", YELLOW},  // truncated 22, printed rounded
                      RateCase{1.0 / 16.0, "medium (16)", YELLOW},
                      RateCase{1.0 / 15.5, "low (15.5)", cv::Scalar(0, 128, 255)},
                      RateCase{1.0 / 8.0, "low (8)", cv::Scalar(0, 128, 255)},
                      RateCase{1.0 / 7.891, "poor (7.89)", RED}, RateCase{1.0 / 123.4, "excellent (123)", GREEN},
                      RateCase{0.0, "excellent (inf)", GREEN}));

}  // namespace
