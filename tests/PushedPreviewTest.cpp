// Pushed frames in the "Preview" window on a private X server.
#include "Calibrator.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// True once the window shows a 640 x 480 picture of the colour (the window may hold more, such as
// a status bar), at most half a minute.
bool windowShows(testsupport::WindowId window, cv::Scalar colour) {
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        const cv::Mat picture = testsupport::captureWindow(window);
        cv::Mat alike;
        if (!picture.empty()) cv::inRange(picture, colour - cv::Scalar::all(8), colour + cv::Scalar::all(8), alike);
        if (!alike.empty() && cv::countNonZero(alike) >= 640 * 480) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// With the preview on, the pushing thread and the grabber both show what they processed.
TEST(PushedPreview, PushedFramesShowInThePreview) {
    testsupport::XvfbDisplay display;
    Calibrator calibrator(cv::Size(4, 11), 0.02f, Calibrator::MONOCULAR, 640, 480);
    calibrator.setBypassProcessing(true);  // shown as pushed, without an overlay
    calibrator.OpenPreview();
    auto const window = testsupport::waitForWindow("Preview", 30s);
    ASSERT_TRUE(window.has_value());

    cv::Mat red(480, 640, CV_8UC3, cv::Scalar(0, 0, 255));
    calibrator.NextFrameRGB(red, 0, nullptr, false);
    EXPECT_TRUE(windowShows(*window, cv::Scalar(0, 0, 255)));

    calibrator.OpenRGBFrameGrabber();
    cv::Mat green(480, 640, CV_8UC3, cv::Scalar(0, 255, 0));
    calibrator.NextFrameRGB(green, 0, nullptr, false);
    EXPECT_TRUE(windowShows(*window, cv::Scalar(0, 255, 0)));
    calibrator.ClosePreview();
}

}  // namespace
