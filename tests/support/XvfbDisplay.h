#pragma once

// A private X server for tests that open real windows, and the tools that play the operator:
// finding a window by its title, sending it keys, and reading what it shows.

#include <opencv2/core.hpp>

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
    bool finished = false;  // false: it overran its time and was killed
    int exitCode = -1;      // its exit code, or -1 when it did not exit normally
    std::string output;     // standard output and standard error together
};

// Runs a program (looked up in PATH when the name has no '/') without a shell, to its end or at
// most `timeout`, then kills it. It inherits no descriptor of ours but its own three.
ProcessResult runProcess(std::vector<std::string> const& argv, std::chrono::milliseconds timeout);

// Starts Xvfb on a display it picks itself and points DISPLAY at it; the destructor stops the
// server and restores DISPLAY. Throws std::runtime_error when no server is ready within 10 s.
// The server is told to end when the constructing thread ends, so construct it on a thread that
// outlives it (the main thread). Set up before other threads start: DISPLAY is process-wide.
class XvfbDisplay {
public:
    explicit XvfbDisplay(cv::Size screen = cv::Size(1280, 1024));
    ~XvfbDisplay();
    XvfbDisplay(XvfbDisplay const&) = delete;
    XvfbDisplay& operator=(XvfbDisplay const&) = delete;

    std::string const& name() const { return name_; }  // ":N"

private:
    pid_t server_ = -1;
    std::string name_;
    std::optional<std::string> previousDisplay_;
};

// Windows on the display DISPLAY names, found by their exact title, through xdotool.
using WindowId = unsigned long;

// Waits until a visible window has this title; nothing when none appears within `timeout`.
std::optional<WindowId> waitForWindow(std::string const& title, std::chrono::milliseconds timeout);

// True while a visible window has this title.
bool windowVisible(std::string const& title);

// Gives the window the keyboard focus and types the key (an X key name such as "space",
// "Escape" or "q") through the XTEST extension, as a real keyboard would. Throws
// std::runtime_error when xdotool fails.
void sendKey(WindowId window, std::string const& key);

// The same, false instead of an exception when xdotool fails (the window has gone, say).
bool trySendKey(WindowId window, std::string const& key);

// What the window shows on the screen, as a BGR picture: the part of it inside the screen.
// Empty when the window no longer exists. Needs the 24-bit screen XvfbDisplay sets up.
cv::Mat captureWindow(WindowId window);

// Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW). Throws
// std::runtime_error when the display cannot be reached.
void closeWindow(WindowId window);

}  // namespace testsupport
