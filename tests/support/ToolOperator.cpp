#include "ToolOperator.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>

#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

using namespace tool_lines;

char const* const REVIEW_WINDOW = "Reprojected frame";
// The words both of the tool's waiting warnings share.
char const* const WAITING = "still waiting. Press q in the \"Frame\" window to quit.";

// The window's picture once it is painted and differs from `previous`; empty when the window has gone.
cv::Mat paintedPicture(WindowId window, cv::Mat const& previous) {
    auto const deadline = std::chrono::steady_clock::now() + STEP_LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
        const cv::Mat capture = captureWindow(window);
        if (capture.empty() || !windowVisible(REVIEW_WINDOW)) return cv::Mat();
        cv::Scalar mean, deviation;
        cv::meanStdDev(capture, mean, deviation);
        bool const painted = deviation[0] > 10;
        bool const changed =
            previous.empty() || previous.size() != capture.size() || cv::norm(previous, capture, cv::NORM_INF) > 0;
        if (painted && changed) return capture;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the review picture did not change after a key");
}

}  // namespace

// Whether the window shows the tool's picture for a source without frames yet: a flat
// (40, 40, 40) background under two lines of white text. An unpainted window counts as one when
// the tool has said that it waits, since the waiting window may just have opened.
bool Operator::showsWaitingPicture(WindowId window) const {
    const cv::Mat capture = captureWindow(window);
    if (capture.empty()) return true;  // gone: look again
    if (cv::countNonZero(capture.reshape(1)) == 0) return tool.standardError().find(WAITING) != std::string::npos;
    cv::Mat background;
    cv::inRange(capture, cv::Scalar(40, 40, 40), cv::Scalar(40, 40, 40), background);
    return cv::countNonZero(background) > 0.8 * static_cast<double>(capture.total());
}

void Operator::press(std::string const& title, std::string const& key) {
    auto const deadline = std::chrono::steady_clock::now() + STEP_LIMIT;
    for (;;) {
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const std::optional<WindowId> window = waitForWindow(title, std::max(left, std::chrono::milliseconds(0)));
        if (!window) throw std::runtime_error("no window \"" + title + "\" appeared; errors: " + tool.standardError());
        // The tool replaces its waiting window with the window of the frames, and only q acts in the
        // waiting one; a window that closed between the search and the key is looked up again.
        if ((key == "q" || !showsWaitingPicture(*window)) && trySendKey(*window, key)) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("the key " + key + " found no window \"" + title +
                                     "\" showing frames; errors: " + tool.standardError());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int Operator::takePictures(std::string const& title, int count) {
    int added = 0;
    for (int presses = 0; added < count && presses < 3 * count; ++presses) {
        const size_t addedBefore = occurrencesOf(tool.standardOutput(), ADDED);
        const size_t failedBefore = occurrencesOf(tool.standardOutput(), FAILED);
        press(title, "p");
        bool const answered = tool.waitForOutput(
            [&](std::string const& output) {
                return occurrencesOf(output, ADDED) > addedBefore || occurrencesOf(output, FAILED) > failedBefore;
            },
            STEP_LIMIT);
        if (!answered) throw std::runtime_error("no answer to p; errors: " + tool.standardError());
        added = static_cast<int>(occurrencesOf(tool.standardOutput(), ADDED));
    }
    return added;
}

void Operator::calibrate(std::string const& title) {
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

std::optional<int> Operator::quit(std::string const& title, size_t calibrations) {
    if (!tool.waitForOutput(SEPARATOR, STEP_LIMIT, 2 * calibrations)) {
        throw std::runtime_error("the calibration sequence did not end; errors: " + tool.standardError());
    }
    press(title, "q");
    return tool.waitForExit(STEP_LIMIT);
}

}  // namespace testsupport
