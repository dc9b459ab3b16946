#pragma once

// The operator of the command-line tool, for the tests that run its binary in windows of a
// private X server: keys through xdotool, each sent only once the tool shows or prints what the
// key before it caused, since keys that arrive together reach the tool as one.

#include "ChildProcess.h"
#include "XvfbDisplay.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace testsupport {

// For any one awaited reaction of the tool.
constexpr std::chrono::seconds STEP_LIMIT{30};

// The fixed beginnings of the tool's console lines.
namespace tool_lines {
const std::string SEPARATOR(57, '-');
const std::string ADDED = "New points added. Total number of pictures: ";
const std::string FAILED = "Failed to add points. Total number of pictures: ";
const std::string COMPUTED = "Calibration computed! Error = ";
}  // namespace tool_lines

// The operator's actions throw std::runtime_error when the tool does not react within STEP_LIMIT.
class Operator {
public:
    explicit Operator(ChildProcess& tool) : tool(tool) {}

    // The key, once a window with this title shows.
    void press(std::string const& title, std::string const& key);

    // Presses p until `count` pictures were added (a frame where the target is not found adds none),
    // at most three times `count`; returns how many were added.
    int takePictures(std::string const& title, int count);

    // ENTER; returns once the error line is printed.
    void calibrate(std::string const& title);

    // One key per picture of the reprojection review, each once the picture has changed; returns
    // how many pictures it showed.
    int review();

    // Waits for the end of the `calibrations`-th calibration sequence (its closing separator), then
    // presses q; the exit code.
    std::optional<int> quit(std::string const& title, size_t calibrations);

private:
    bool showsWaitingPicture(WindowId window) const;

    ChildProcess& tool;
};

}  // namespace testsupport
