#include "Calibrator.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <string>

namespace {

// A frame whose every pixel tells where it came from: channel 0 = x mod 256, 1 = y mod 256,
// 2 = (x / 256) * 16 + y / 256.
cv::Mat coordinateFrame(int cols, int rows) {
    cv::Mat frame(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            frame.at<cv::Vec3b>(y, x) = cv::Vec3b(x % 256, y % 256, (x / 256) * 16 + y / 256);
        }
    }
    return frame;
}

struct ResizeCase {
    std::string name;
    cv::Size source;
    cv::Rect expectedCrop;  // in the scaled image
    double scale;           // the covering scale factor
};

class CoveringResize : public ::testing::TestWithParam<ResizeCase> {};

// Nearest-neighbour: working pixel (x, y) shows source pixel floor((x + crop.x) / scale), likewise y.
TEST_P(CoveringResize, ScalesToCoverAndCropsTheCentre) {
    ResizeCase const& c = GetParam();
    Calibrator calibrator(cv::Size(4, 11), 0.02f, Calibrator::MONOCULAR, 640, 480);
    const cv::Mat source = coordinateFrame(c.source.width, c.source.height);
    cv::Mat frame = source.clone();
    calibrator.Resize(frame, frame, true, cv::INTER_NEAREST);

    ASSERT_EQ(frame.size(), cv::Size(640, 480));
    EXPECT_TRUE(frame.isContinuous());
    const cv::Size scaled = c.expectedCrop.size();
    for (int y = 0; y < 480; y += 7) {
        for (int x = 0; x < 640; x += 5) {
            int const sx = (x + c.expectedCrop.x) * c.source.width / scaled.width;
            int const sy = (y + c.expectedCrop.y) * c.source.height / scaled.height;
            ASSERT_EQ(frame.at<cv::Vec3b>(y, x), source.at<cv::Vec3b>(sy, sx)) << "at " << x << ", " << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Resize, CoveringResize,
    ::testing::Values(
        // 1280 x 480: factors 0.5 and 1, the larger one wins: centre 640 columns of the unscaled frame.
        ResizeCase{"Wide1280x480", {1280, 480}, {320, 0, 1280, 480}, 1.0},
        // Both factors 2: scaled without cropping.
        ResizeCase{"Small320x240", {320, 240}, {0, 0, 640, 480}, 2.0},
        // 1280 x 720 scaled by 2/3 to 853 x 480 (width truncated), cropped at x = 106.
        ResizeCase{"Hd1280x720", {1280, 720}, {106, 0, 853, 480}, 2.0 / 3.0},
        // Tall 480 x 640: scaled by 4/3 to 640 x 853, cropped at y = 186.
        ResizeCase{"Tall480x640", {480, 640}, {0, 186, 640, 853}, 4.0 / 3.0},
        // A panorama 3840 x 400: scaled by 1.2 to 4608 x 480 (7.2 working images), cropped at x = 1984.
        ResizeCase{"Panorama3840x400", {3840, 400}, {1984, 0, 4608, 480}, 1.2}),
    [](auto const& info) { return info.param.name; });

TEST(Resize, FrameAtWorkingSizeIsCopiedNotShared) {
    Calibrator calibrator(cv::Size(4, 11), 0.02f, Calibrator::MONOCULAR, 640, 480);
    const cv::Mat source = coordinateFrame(640, 480);
    cv::Mat copy;
    calibrator.Resize(source, copy, true, cv::INTER_NEAREST);
    EXPECT_NE(copy.data, source.data);
    EXPECT_EQ(cv::norm(copy, source, cv::NORM_INF), 0.0);
}

// Detection resizes the caller's frame in place and draws on it: a frame whose pixels another
// header also holds is copied first, so the drawings reach only the frame passed in.
TEST(Resize, DetectionDrawsOnlyOnTheFramePassedIn) {
    Calibrator calibrator(cv::Size(4, 11), 0.02f, Calibrator::MONOCULAR, 640, 480);
    cv::Mat frame = coordinateFrame(640, 480);
    const cv::Mat alias = frame;
    const cv::Mat before = frame.clone();
    std::vector<cv::Point2d> points;
    EXPECT_FALSE(calibrator.DetectPoints(frame, points, true));
    EXPECT_NE(frame.data, alias.data);
    EXPECT_EQ(cv::norm(alias, before, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(frame, before, cv::NORM_INF), 0.0);  // the information lines
}

TEST(Resize, CropOfWorkingSizeBecomesContinuous) {
    Calibrator calibrator(cv::Size(4, 11), 0.02f, Calibrator::MONOCULAR, 640, 480);
    const cv::Mat wide = coordinateFrame(1000, 600);
    const cv::Mat region = wide(cv::Rect(100, 50, 640, 480));
    ASSERT_FALSE(region.isContinuous());
    cv::Mat copy;
    calibrator.Resize(region, copy, true, cv::INTER_NEAREST);
    EXPECT_TRUE(copy.isContinuous());
    EXPECT_EQ(cv::norm(copy, region, cv::NORM_INF), 0.0);
}

TEST(Resize, WithoutKeepingTheRatioStretches) {
    Calibrator calibrator(cv::Size(4, 11), 0.02f, Calibrator::MONOCULAR, 640, 480);
    const cv::Mat source = coordinateFrame(1280, 480);
    cv::Mat stretched;
    calibrator.Resize(source, stretched, false, cv::INTER_NEAREST);
    ASSERT_EQ(stretched.size(), cv::Size(640, 480));
    EXPECT_EQ(stretched.at<cv::Vec3b>(10, 300), source.at<cv::Vec3b>(10, 600));
}

TEST(Resize, EmptySourceLeavesDestinationAlone) {
    Calibrator calibrator(cv::Size(4, 11), 0.02f, Calibrator::MONOCULAR, 640, 480);
    cv::Mat destination = coordinateFrame(20, 10);
    uchar const* before = destination.data;
    calibrator.Resize(cv::Mat(), destination, true, cv::INTER_NEAREST);
    EXPECT_EQ(destination.data, before);
    EXPECT_EQ(destination.size(), cv::Size(20, 10));
}

// Frames whose covering image would be far larger than the working size are refused with an
// OpenCV error, before anything is scaled: 1 x 4,500,000 would overflow the width, 4000 x 1 in
// colour would take 2.8 GB.
TEST(Resize, FramesFarFromTheWorkingAspectAreRefused) {
    Calibrator calibrator(cv::Size(4, 11), 0.02f, Calibrator::MONOCULAR, 640, 480);
    const cv::Mat frames[] = {cv::Mat(1, 4500000, CV_8UC1, cv::Scalar(0)), cv::Mat(1, 4000, CV_8UC3, cv::Scalar(0)),
                              cv::Mat(30000, 1, CV_8UC3, cv::Scalar(0))};
    for (cv::Mat const& frame : frames) {
        const std::string size = std::to_string(frame.cols) + " x " + std::to_string(frame.rows);
        SCOPED_TRACE(size);
        cv::Mat destination;
        try {
            calibrator.Resize(frame, destination, true, cv::INTER_NEAREST);
            ADD_FAILURE() << "not refused";
        } catch (cv::Exception const& e) {
            EXPECT_EQ(e.err, "A frame of " + size +
                                 " cannot be brought to the working size 640 x 480: its aspect "
                                 "ratio is too far from the working size's.");
        }
        EXPECT_TRUE(destination.empty());
    }
}

// The bound at its edge, on both sides of the covering rule and for another working size: a
// covering image of exactly 16 working images is scaled, one column or one row more is refused.
struct CoveringBound {
    std::string name;
    cv::Size working;
    cv::Size source;
    bool taken;
};

class CoveringAreaBound : public ::testing::TestWithParam<CoveringBound> {};

TEST_P(CoveringAreaBound, SixteenWorkingImagesAtMost) {
    CoveringBound const& c = GetParam();
    Calibrator calibrator(cv::Size(4, 11), 0.02f, Calibrator::MONOCULAR, c.working.width, c.working.height);
    const cv::Mat source(c.source, CV_8UC1, cv::Scalar(7));
    cv::Mat destination;
    if (c.taken) {
        EXPECT_NO_THROW(calibrator.Resize(source, destination, true, cv::INTER_NEAREST));
        EXPECT_EQ(destination.size(), c.working);
    } else {
        EXPECT_THROW(calibrator.Resize(source, destination, true, cv::INTER_NEAREST), cv::Exception);
        EXPECT_TRUE(destination.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Resize, CoveringAreaBound,
                         ::testing::Values(CoveringBound{"WideAtTheBound", {640, 480}, {10240, 480}, true},
                                           CoveringBound{"WideOneColumnMore", {640, 480}, {10241, 480}, false},
                                           CoveringBound{"TallAtTheBound", {640, 480}, {640, 7680}, true},
                                           CoveringBound{"TallOneRowMore", {640, 480}, {640, 7681}, false},
                                           // scaled by 2 to 640 x 7680: 16 working images of 640 x 480
                                           CoveringBound{"TallScaledUpAtTheBound", {640, 480}, {320, 3840}, true},
                                           CoveringBound{"TallScaledUpOneRowMore", {640, 480}, {320, 3841}, false},
                                           CoveringBound{"SmallestWorkingSize", {1, 1}, {640, 480}, true},
                                           CoveringBound{"HdWideAtTheBound", {1280, 720}, {20480, 720}, true},
                                           CoveringBound{"HdWideOneColumnMore", {1280, 720}, {20481, 720}, false}),
                         [](auto const& info) { return info.param.name; });

// A working size that is not positive is named in the error, whichever side is zero or below.
TEST(Resize, WorkingSizeThatIsNotPositiveIsRefused) {
    for (cv::Size const working : {cv::Size(0, 480), cv::Size(640, 0), cv::Size(-640, 480), cv::Size(640, -1)}) {
        const std::string size = std::to_string(working.width) + " x " + std::to_string(working.height);
        SCOPED_TRACE(size);
        Calibrator calibrator(cv::Size(4, 11), 0.02f, Calibrator::MONOCULAR, working.width, working.height);
        cv::Mat destination;
        try {
            calibrator.Resize(coordinateFrame(64, 48), destination, true, cv::INTER_NEAREST);
            ADD_FAILURE() << "not refused";
        } catch (cv::Exception const& e) {
            EXPECT_EQ(e.code, cv::Error::StsBadSize);
            EXPECT_EQ(e.err, "The working size " + size + " is not positive.");
        }
        EXPECT_TRUE(destination.empty());
    }
}

}  // namespace
