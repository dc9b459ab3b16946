#include "ToolOperator.h"

#include <opencv2/core.hpp>

#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

using namespace tool_lines;

const char* const REVIEW_WINDOW = "Reprojected frame";

// The window's picture once it is painted and differs from `previous`; empty when the window has gone.
cv::Mat paintedPicture(WindowId window, const cv::Mat& previous) {
    const auto deadline = std::chrono::steady_clock::now() + STEP_LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
        const cv::Mat capture = captureWindow(window);
        if (capture.empty() || !windowVisible(REVIEW_WINDOW)) return cv::Mat();
        cv::Scalar mean, deviation;
        cv::meanStdDev(capture, mean, deviation);
        const bool painted = deviation[0] > 10;
        const bool changed =
            previous.empty() || previous.size() != capture.size() || cv::norm(previous, capture, cv::NORM_INF) > 0;
        if (painted && changed) return capture;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the review picture did not change after a key");
}

}  // namespace

void Operator::press(const std::string& title, const std::string& key) {
    const std::optional<WindowId> window = waitForWindow(title, STEP_LIMIT);
    if (!window) throw std::runtime_error("no window \"" + title + "\" appeared; errors: " + tool.standardError());
    sendKey(*window, key);
}

int Operator::takePictures(const std::string& title, int count) {
    int added = 0;
    for (int presses = 0; added < count && presses < 3 * count; ++presses) {
        const size_t addedBefore = occurrencesOf(tool.standardOutput(), ADDED);
        const size_t failedBefore = occurrencesOf(tool.standardOutput(), FAILED);
        press(title, "p");
        const bool answered = tool.waitForOutput(
            [&](const std::string& output) {
                return occurrencesOf(output, ADDED) > addedBefore || occurrencesOf(output, FAILED) > failedBefore;
            },
            STEP_LIMIT);
        if (!answered) throw std::runtime_error("no answer to p; errors: " + tool.standardError());
        added = static_cast<int>(occurrencesOf(tool.standardOutput(), ADDED));
    }
    return added;
}

void Operator::calibrate(const std::string& title) {
    const size_t before = occurrencesOf(tool.standardOutput(), COMPUTED);
    press(title, "Return");
    if (!tool.waitForOutput(COMPUTED, STEP_LIMIT, before + 1)) {
        throw std::runtime_error("no calibration line after ENTER; errors: " + tool.standardError());
    }
}

int Operator::review() {
    const std::optional<WindowId> window = waitForWindow(REVIEW_WINDOW, STEP_LIMIT);
    if (!window) return 0;
    int pictures = 0;
    cv::Mat shown = paintedPicture(*window, cv::Mat());
    while (!shown.empty()) {
        sendKey(*window, "space");
        ++pictures;
        shown = paintedPicture(*window, shown);
    }
    return pictures;
}

std::optional<int> Operator::quit(const std::string& title, size_t calibrations) {
    if (!tool.waitForOutput(SEPARATOR, STEP_LIMIT, 2 * calibrations)) {
        throw std::runtime_error("the calibration sequence did not end; errors: " + tool.standardError());
    }
    press(title, "q");
    return tool.waitForExit(STEP_LIMIT);
}

}  // namespace testsupport
