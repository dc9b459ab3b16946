#include "XvfbDisplay.h"

#include "ChildProcess.h"

#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Generous: on a loaded machine Xvfb has been seen to need more than ten seconds to start.
constexpr auto XVFB_START_LIMIT = std::chrono::seconds(60);
constexpr auto XVFB_STOP_LIMIT = std::chrono::seconds(5);
constexpr auto XDOTOOL_LIMIT = std::chrono::seconds(30);

struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;
    Pipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        readEnd = ends[0];
        writeEnd = ends[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (readEnd >= 0) close(readEnd);
        readEnd = -1;
    }
    void closeWrite() {
        if (writeEnd >= 0) close(writeEnd);
        writeEnd = -1;
    }
};

// Between fork and exec only async-signal-safe calls. The child gets /dev/null as standard input,
// `outputFd` (or /dev/null) as standard output and error, `extraFd` as descriptor 3 when given,
// and nothing else: a child that kept one of our pipes would hold up whoever reads our output.
[[noreturn]] void becomeChild(std::string const& path, char* const argv[], int outputFd, int extraFd, pid_t parent) {
    // Ends with the thread that started it, so no child outlives a test that crashed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    int const devNull = open("/dev/null", O_RDWR);
    int const output = outputFd >= 0 ? outputFd : devNull;
    if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0) _exit(127);
    int firstToClose = 3;
    if (extraFd >= 0) {
        if (extraFd == 3 ? fcntl(3, F_SETFD, 0) < 0 : dup2(extraFd, 3) < 0) _exit(127);
        firstToClose = 4;
    }
    if (close_range(firstToClose, ~0U, 0) != 0) {
        for (int fd = firstToClose; fd < 65536; ++fd) close(fd);
    }
    execv(path.c_str(), argv);
    _exit(127);
}

pid_t startProcess(std::vector<std::string> const& args, int outputFd, int extraFd) {
    const std::string path = lookUpProgram(args.at(0));
    std::vector<std::string> copies(args);
    std::vector<char*> argv;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed for " + args[0]);
    if (child == 0) becomeChild(path, argv.data(), outputFd, extraFd, parent);
    return child;
}

// Reaps the child if it ends before the deadline; its wait status, or nothing.
std::optional<int> reapBefore(pid_t child, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t reaped = waitpid(child, &status, WNOHANG);
        if (reaped == child) return status;
        if (reaped < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int killAndReap(pid_t child) {
    kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int millisecondsUntil(Clock::time_point deadline) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

// Appends what the descriptor delivers until its end, a newline when `untilNewline`, or the
// deadline; true when it stopped for the end or the newline.
bool readBefore(int fd, Clock::time_point deadline, bool untilNewline, std::string& text) {
    for (;;) {
        if (untilNewline && text.find('\n') != std::string::npos) return true;
        pollfd request{fd, POLLIN, 0};
        int const ready = poll(&request, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[4096];
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return true;
        text.append(buffer, static_cast<size_t>(count));
    }
}

std::string commandLine(std::vector<std::string> const& argv) {
    std::string line;
    for (std::string const& arg : argv) line += (line.empty() ? "" : " ") + arg;
    return line;
}

// An xdotool --name pattern that matches the title and nothing longer (xdotool ignores case).
std::string exactTitlePattern(std::string const& title) {
    std::string pattern = "^";
    for (char c : title) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
        pattern += c;
    }
    return pattern + "$";
}

std::vector<WindowId> visibleWindows(std::string const& title) {
    const ProcessResult search =
        runProcess({"xdotool", "search", "--onlyvisible", "--name", exactTitlePattern(title)}, XDOTOOL_LIMIT);
    std::vector<WindowId> windows;
    if (!search.finished || search.exitCode != 0) return windows;  // exit code 1: no such window
    std::istringstream ids(search.output);
    WindowId id;
    while (ids >> id) {
        const ProcessResult name = runProcess({"xdotool", "getwindowname", std::to_string(id)}, XDOTOOL_LIMIT);
        if (name.finished && name.exitCode == 0 && name.output == title + "\n") windows.push_back(id);
    }
    return windows;
}

template <typename T>
std::unique_ptr<T, decltype(&std::free)> owned(T* reply) {
    return {reply, &std::free};
}

}  // namespace

ProcessResult runProcess(std::vector<std::string> const& argv, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    Pipe output;
    const pid_t child = startProcess(argv, output.writeEnd, -1);
    output.closeWrite();

    ProcessResult result;
    bool const ended = readBefore(output.readEnd, deadline, false, result.output);
    const std::optional<int> status = ended ? reapBefore(child, deadline) : std::nullopt;
    if (status) {
        result.finished = true;
        result.exitCode = exitCodeOf(*status);
    } else {
        killAndReap(child);
    }
    return result;
}

XvfbDisplay::XvfbDisplay(cv::Size screen) {
    const std::string screenSpec = std::to_string(screen.width) + "x" + std::to_string(screen.height) + "x24";
    // -noreset: without it the server resets when its last client leaves, and a program started
    // right after another one ended finds no display while that reset runs.
    const std::vector<std::string> argv = {"Xvfb",     "-displayfd", "3",   "-screen", "0",
                                           screenSpec, "-nolisten",  "tcp", "-noreset"};
    Pipe displayNumber;
    server_ = startProcess(argv, -1, displayNumber.writeEnd);
    displayNumber.closeWrite();

    // Xvfb writes the number of the display it took once it accepts connections.
    std::string reported;
    bool const answered = readBefore(displayNumber.readEnd, Clock::now() + XVFB_START_LIMIT, true, reported);
    if (!answered || reported.find('\n') == std::string::npos) {
        const std::optional<int> status = reapBefore(server_, Clock::now() + std::chrono::milliseconds(100));
        int const exitCode = exitCodeOf(status ? *status : killAndReap(server_));
        throw std::runtime_error(answered ? "Xvfb ended (exit code " + std::to_string(exitCode) +
                                                ") without reporting a display: " + commandLine(argv)
                                          : "Xvfb reported no display within 60 s: " + commandLine(argv));
    }
    name_ = ":" + reported.substr(0, reported.find('\n'));

    if (char const* previous = std::getenv("DISPLAY")) previousDisplay_ = previous;
    setenv("DISPLAY", name_.c_str(), 1);
}

XvfbDisplay::~XvfbDisplay() {
    if (previousDisplay_) {
        setenv("DISPLAY", previousDisplay_->c_str(), 1);
    } else {
        unsetenv("DISPLAY");
    }
    kill(server_, SIGTERM);
    if (!reapBefore(server_, Clock::now() + XVFB_STOP_LIMIT)) killAndReap(server_);
}

std::optional<WindowId> waitForWindow(std::string const& title, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        const std::vector<WindowId> windows = visibleWindows(title);
        if (!windows.empty()) return windows.front();
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool windowVisible(std::string const& title) { return !visibleWindows(title).empty(); }

namespace {

std::vector<std::string> keyCommand(WindowId window, std::string const& key) {
    return {"xdotool", "windowfocus", "--sync", std::to_string(window), "key", key};
}

}  // namespace

bool trySendKey(WindowId window, std::string const& key) {
    const ProcessResult typed = runProcess(keyCommand(window, key), XDOTOOL_LIMIT);
    return typed.finished && typed.exitCode == 0;
}

void sendKey(WindowId window, std::string const& key) {
    const std::vector<std::string> argv = keyCommand(window, key);
    const ProcessResult typed = runProcess(argv, XDOTOOL_LIMIT);
    if (!typed.finished || typed.exitCode != 0) {
        throw std::runtime_error(commandLine(argv) + (typed.finished ? " failed: " : " did not end: ") + typed.output);
    }
}

cv::Mat captureWindow(WindowId window) {
    int screenNumber = 0;
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(xcb_connect(nullptr, &screenNumber),
                                                                            &xcb_disconnect);
    if (xcb_connection_has_error(connection.get())) throw std::runtime_error("cannot connect to the X display");
    xcb_connection_t* const c = connection.get();
    xcb_setup_t const* const setup = xcb_get_setup(c);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&screens);
    xcb_screen_t const* const screen = screens.data;

    // A window that has gone answers with an error, which xcb hands back instead of ending us.
    auto const geometry = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    auto const position =
        owned(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, screen->root, 0, 0), nullptr));
    if (!geometry || !position) return cv::Mat();

    // Read from the root window: reading the window itself fails where it reaches past the screen.
    const cv::Rect onScreen = cv::Rect(position->dst_x, position->dst_y, geometry->width, geometry->height) &
                              cv::Rect(0, 0, screen->width_in_pixels, screen->height_in_pixels);
    if (onScreen.empty()) return cv::Mat();
    auto const image = owned(
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<int16_t>(onScreen.x),
                                          static_cast<int16_t>(onScreen.y), static_cast<uint16_t>(onScreen.width),
                                          static_cast<uint16_t>(onScreen.height), ~0U),
                            nullptr));
    if (!image) return cv::Mat();
    const size_t expectedLength = static_cast<size_t>(onScreen.area()) * 4;
    if (image->depth != 24 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST ||
        static_cast<size_t>(xcb_get_image_data_length(image.get())) != expectedLength) {
        throw std::runtime_error("captureWindow needs a 24-bit screen with 32-bit little-endian pixels");
    }
    const cv::Mat bgrx(onScreen.height, onScreen.width, CV_8UC4, xcb_get_image_data(image.get()));
    cv::Mat bgr;
    cv::cvtColor(bgrx, bgr, cv::COLOR_BGRA2BGR);
    return bgr;
}

void closeWindow(WindowId window) {
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(xcb_connect(nullptr, nullptr),
                                                                            &xcb_disconnect);
    if (xcb_connection_has_error(connection.get())) throw std::runtime_error("cannot connect to the X display");
    xcb_connection_t* const c = connection.get();
    auto const atom = [c](char const* name) {
        const auto reply = owned(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
        if (!reply) throw std::runtime_error(std::string("cannot look up the X atom ") + name);
        return reply->atom;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(window);
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, static_cast<xcb_window_t>(window), XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<char const*>(&event));
    // A round trip before the disconnection: a server that sees the connection close before it
    // has read the last request drops that request, and a loaded Xvfb often did so here, leaving
    // the window open for good.
    owned(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace testsupport
