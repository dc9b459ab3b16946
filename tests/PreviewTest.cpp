// The "Preview" window on a private X server: the switch, what the reader shows in it, and the
// window's end with the source.
#include "Calibrator.h"
#include "CalibratorTestPeer.h"
#include "Eventually.h"
#include "SourceVideos.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::WindowId;

const std::string PREVIEW = "Preview";
constexpr auto LIMIT = 30s;  // for anything the reader or the window system does, on a loaded machine

testsupport::SourceVideos const& videos() { return testsupport::sourceVideos(); }

std::unique_ptr<cv::VideoCapture> openedVideo(std::string const& path) {
    auto capture = std::make_unique<cv::VideoCapture>(path, cv::CAP_FFMPEG);
    EXPECT_TRUE(capture->isOpened()) << path;
    return capture;
}

// The last frame of a video, decoded as the reader decodes it.
cv::Mat lastFrame(std::string const& path) {
    cv::VideoCapture video(path, cv::CAP_FFMPEG);
    cv::Mat frame, last;
    while (video.read(frame)) last = frame.clone();
    return last;
}

// Where the picture lies in the capture, pixel for pixel; nothing when it is not there.
std::optional<cv::Point> placeOf(cv::Mat const& capture, cv::Mat const& picture) {
    if (capture.cols < picture.cols || capture.rows < picture.rows) return std::nullopt;
    cv::Mat match;
    cv::matchTemplate(capture, picture, match, cv::TM_SQDIFF);
    cv::Point best;
    cv::minMaxLoc(match, nullptr, nullptr, &best);
    if (cv::norm(capture(cv::Rect(best, picture.size())), picture, cv::NORM_INF) != 0.0) return std::nullopt;
    return best;
}

// Share of pixels that differ by at most a few levels in every channel.
double shareAlike(cv::Mat const& a, cv::Mat const& b) {
    cv::Mat difference;
    cv::absdiff(a, b, difference);
    cv::Mat alike;
    cv::inRange(difference, cv::Scalar::all(0), cv::Scalar::all(8), alike);
    return static_cast<double>(cv::countNonZero(alike)) / static_cast<double>(alike.total());
}

// True when nearly all of the picture is in the capture, at the place that matches it best.
bool shownAlmost(cv::Mat const& capture, cv::Mat const& picture) {
    if (capture.cols < picture.cols || capture.rows < picture.rows) return false;
    cv::Mat match;
    cv::matchTemplate(capture, picture, match, cv::TM_SQDIFF);
    cv::Point best;
    cv::minMaxLoc(match, nullptr, nullptr, &best);
    return shareAlike(capture(cv::Rect(best, picture.size())), picture) > 0.99;
}

class PreviewWindow : public ::testing::Test {
protected:
    // One server for the program: the window system keeps its connection to the first display.
    void SetUp() override {
        try {
            static testsupport::XvfbDisplay display(cv::Size(1920, 1080));  // room for a pair side by side
        } catch (std::exception const& e) {
            GTEST_FAIL() << e.what();
        }
    }

    static std::unique_ptr<Calibrator> newCalibrator(int mode = Calibrator::MONOCULAR) {
        return std::make_unique<Calibrator>(cv::Size(4, 11), 0.02f, mode, 640, 480);
    }

    static bool windowGoes() {
        return testsupport::eventually([] { return !testsupport::windowVisible(PREVIEW); });
    }

    // Waits until the window shows `right` exactly; then the left frame of the same size beside it
    // is returned (empty when the window never showed `right`).
    static cv::Mat leftBeside(WindowId window, cv::Mat const& right) {
        cv::Mat left;
        testsupport::eventually([&] {
            const cv::Mat shown = testsupport::captureWindow(window);
            const std::optional<cv::Point> at = placeOf(shown, right);
            if (!at || at->x < right.cols) return false;
            left = shown(cv::Rect(at->x - right.cols, at->y, right.cols, right.rows)).clone();
            return true;
        });
        return left;
    }
};

TEST_F(PreviewWindow, SwitchCreatesAndDestroysTheWindow) {
    auto calibrator = newCalibrator();
    calibrator->ClosePreview();  // off already: nothing happens
    calibrator->OpenPreview();
    ASSERT_TRUE(testsupport::waitForWindow(PREVIEW, LIMIT)) << "no window";
    calibrator->OpenPreview();  // on already: nothing happens
    EXPECT_TRUE(testsupport::windowVisible(PREVIEW));
    calibrator->ClosePreview();
    EXPECT_TRUE(windowGoes());
    EXPECT_FALSE(CalibratorTestPeer::previewEnabled(*calibrator));
}

// A calibrator that does not work on pairs leaves the frames as they are, so the window must show
// exactly the last pair, joined.
TEST_F(PreviewWindow, APairIsShownAsOnePictureOfTwiceTheWidth) {
    auto calibrator = newCalibrator();
    calibrator->OpenPreview();
    const std::optional<WindowId> window = testsupport::waitForWindow(PREVIEW, LIMIT);
    ASSERT_TRUE(window) << "no window";
    CalibratorTestPeer::startReaderOn(*calibrator, openedVideo(videos().left), openedVideo(videos().right), false, -1);

    const cv::Mat left = leftBeside(*window, lastFrame(videos().right));
    ASSERT_FALSE(left.empty()) << "the right frame is not shown beside another";
    EXPECT_EQ(cv::norm(left, lastFrame(videos().left), cv::NORM_INF), 0.0);
    calibrator->CloseStereoNativeCamera();
    EXPECT_TRUE(windowGoes());
}

// splitSelect 0 and values other than -1 and 1 keep both halves: the window shows the left half,
// as detection drew on it, beside the right half.
TEST_F(PreviewWindow, ASplitFrameIsShownWithBothHalvesJoined) {
    auto calibrator = newCalibrator();
    calibrator->OpenPreview();
    const std::optional<WindowId> window = testsupport::waitForWindow(PREVIEW, LIMIT);
    ASSERT_TRUE(window) << "no window";
    CalibratorTestPeer::startReaderOn(*calibrator, openedVideo(videos().sideBySide), nullptr, true, 2);

    const cv::Mat frame = lastFrame(videos().sideBySide);
    const cv::Mat left = leftBeside(*window, frame(cv::Rect(640, 0, 640, 480)));
    ASSERT_FALSE(left.empty()) << "the right half is not shown beside another";
    EXPECT_GT(shareAlike(left, frame(cv::Rect(0, 0, 640, 480))), 0.8) << "the left half is not the one beside";
    calibrator->CloseNativeCamera();
}

// Closing the source takes the window away and leaves the preview on: the next open shows it again.
TEST_F(PreviewWindow, ClosingTheSourceDestroysTheWindowAndTheNextOpenBringsItBack) {
    auto calibrator = newCalibrator();
    calibrator->OpenPreview();
    ASSERT_TRUE(testsupport::waitForWindow(PREVIEW, LIMIT)) << "no window";
    ASSERT_TRUE(calibrator->OpenFFmpegContent(videos().target));
    calibrator->CloseFFmpegContent();
    EXPECT_TRUE(windowGoes()) << "the close left the window";
    EXPECT_TRUE(CalibratorTestPeer::previewEnabled(*calibrator));

    ASSERT_TRUE(calibrator->OpenFFmpegContent(videos().numbered));
    const std::optional<WindowId> window = testsupport::waitForWindow(PREVIEW, LIMIT);
    ASSERT_TRUE(window) << "the open did not bring the window back";
    const cv::Mat last = lastFrame(videos().numbered);
    // The overlay covers the top; the lower half of the last frame is shown as it is, but for a
    // few pixels the window system may not have repainted yet.
    const cv::Mat lowerHalf = last(cv::Rect(0, 240, 640, 240)).clone();
    EXPECT_TRUE(testsupport::eventually([&] { return shownAlmost(testsupport::captureWindow(*window), lowerHalf); }))
        << "the reader's frames are not shown";
    calibrator->CloseFFmpegContent();
    EXPECT_TRUE(windowGoes());
}

// A calibrator destroyed with its source open takes its window with it.
TEST_F(PreviewWindow, DestroyingTheCalibratorDestroysItsWindow) {
    auto calibrator = newCalibrator();
    calibrator->OpenPreview();
    ASSERT_TRUE(calibrator->OpenFFmpegContent(videos().target));
    ASSERT_TRUE(testsupport::waitForWindow(PREVIEW, LIMIT)) << "no window";
    calibrator.reset();
    EXPECT_TRUE(windowGoes());
}

}  // namespace
