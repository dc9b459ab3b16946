/*
 * Chooses the video source from the options, opens it and reports why it cannot be used.
 * planSources only fills a SourcePlan and opens nothing; openSources then carries the plan out
 * through the CaptureCalls it is given, and sourceProblem looks at the plan and the captures
 * afterwards. Errors do not stop the sequence: a rejected option value is kept as text in
 * plan.refusal, which makes openSources do nothing and sourceProblem return that text. A failed
 * opening is noticed only in sourceProblem, so it has to run after openSources has ended.
 */
#include "Sources.h"

#include <cctype>

namespace cli {
namespace {

// Kept as text because it passes through the same isPort check as a given port. The help text
// states this number separately.
char const* const DEFAULT_PORT = "5000";

// The fallback applies only when the option is absent. An empty '--port' value is passed on as it
// is and then refused by isPort.
std::string valueOr(OptionTable const& options, std::string const& name, std::string const& fallback) {
    std::string const* value = optionValue(options, name);
    return value != nullptr ? *value : fallback;
}

// The values pasted into a pipeline text must not add elements or properties to it.
bool isHost(std::string const& host) {
    // The loop below would accept an empty text, so it is refused here. The cast to unsigned char
    // further down is needed because isalnum is undefined for negative values.
    if (host.empty()) return false;
    for (char const c : host) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' && c != '_') return false;
    }
    return true;
}

// Digits only, 1 to 65535 after any number of leading zeros, and the pipeline gets the plain
// decimal number, since GStreamer would read "010" as octal 8 and refuse "08".
bool isPort(std::string const& port) {
    if (port.empty()) return false;
    for (char const c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    // For '08' first is 1 and one digit remains; for '000' there is no other digit, so port zero
    // is refused. At most five digits are let through, so std::stoi sees 99999 at the most and
    // cannot overflow before the range comparison.
    size_t const first = port.find_first_not_of('0');
    if (first == std::string::npos || port.size() - first > 5) return false;
    return std::stoi(port.substr(first)) <= 65535;
}

bool isStreamLocation(std::string const& location) {
    if (location.empty()) return false;
    for (char const c : location) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == '!') return false;
    }
    return true;
}

// The caller must have found '--gstreamer' in the table, as its value is read without a null test.
// The checks form one chain, so only the first problem is reported, and the port is converted only
// after isPort has accepted it.
void planGStreamer(OptionTable const& options, SourcePlan& plan) {
    const std::string host = *optionValue(options, "--gstreamer");
    const std::string port = valueOr(options, "--port", DEFAULT_PORT);
    const std::string codec = valueOr(options, "--codec", "h264");
    if (!isHost(host)) {
        plan.refusal = "ERROR: '" + host + "' is not a host name or address for the '--gstreamer' option.";
    } else if (!isPort(port)) {
        plan.refusal = "ERROR: '" + port + "' is not a port number (1 to 65535) for the '--port' option.";
    } else if (const std::optional<std::string> pipeline = tcpPipeline(host, std::to_string(std::stoi(port)), codec)) {
        plan.left.location = *pipeline;
    } else {
        plan.refusal = "ERROR: '" + codec + "' is an unknown codec. Available codecs are 'h264' and 'mjpeg'.";
    }
}

// Needs '--rtmp' in the table. The location here is a pipeline text and not an address to open
// directly, so the GStreamer backend is requested explicitly.
void planRtmp(OptionTable const& options, SourcePlan& plan) {
    const std::string location = *optionValue(options, "--rtmp");
    if (isStreamLocation(location)) {
        plan.left.location = rtmpPipeline(location);
        plan.left.apiPreference = cv::CAP_GSTREAMER;
    } else {
        plan.refusal = "ERROR: '" + location +
                       "' is not a stream location for the '--rtmp' option: it may not be empty nor hold white "
                       "space or '!'.";
    }
}

// The device is opened first because the size and rate are requested on the open capture. The
// results of these calls are not looked at here.
void openWebcam(cv::VideoCapture& capture, int index, Settings const& settings, CaptureCalls const& calls) {
    calls.openDevice(capture, index);
    calls.set(capture, cv::CAP_PROP_FRAME_WIDTH, settings.width);
    calls.set(capture, cv::CAP_PROP_FRAME_HEIGHT, settings.height);
    calls.set(capture, cv::CAP_PROP_FPS, settings.fps);
}

// Width, height and rate from the settings are not applied to a file; it is only positioned at its
// first frame.
void openVideo(cv::VideoCapture& capture, std::string const& path, CaptureCalls const& calls) {
    calls.openLocation(capture, path, cv::CAP_ANY);
    calls.set(capture, cv::CAP_PROP_POS_FRAMES, 0);
}

std::string describe(SourceKind kind, CaptureTarget const& target) {
    switch (kind) {
        case SourceKind::Webcam: return "webcam " + std::to_string(target.index);
        case SourceKind::Video: return "video '" + target.location + "'";
        case SourceKind::GStreamer: return "GStreamer pipeline '" + target.location + "'";
        case SourceKind::Rtmp: return "RTMP pipeline '" + target.location + "'";
        case SourceKind::None: break;
    }
    return "no source";
}

}  // namespace

// Pastes host and port in unchanged, so they have to be checked beforehand. Each tail starts with
// a space and '!', which ends the port value: host 'cam' and port '5000' begin as 'tcpclientsrc
// host=cam port=5000 !'. With sync=false the appsink hands frames over without waiting for their
// clock time.
std::optional<std::string> tcpPipeline(std::string const& host, std::string const& port, std::string const& codec) {
    std::string tail;
    if (codec == "h264") {
        tail = " ! gdpdepay !  rtph264depay ! avdec_h264 ! videoconvert ! appsink sync=false";
    } else if (codec == "mjpeg") {
        tail =
            " ! multipartdemux ! image/jpeg, framerate=30/1  ! jpegparse ! jpegdec ! videoconvert  ! appsink "
            "sync=false";
    } else {
        return std::nullopt;
    }
    return "tcpclientsrc host=" + host + " port=" + port + tail;
}

std::string rtmpPipeline(std::string const& location) {
    return "rtmpsrc location=" + location + " ! decodebin ! videoconvert ! appsink sync=false";
}

// The order of the tests is the precedence when several sources are given: GStreamer, RTMP,
// webcam, then video. A right-hand option without its left counterpart selects nothing, so the
// kind stays None.
SourcePlan planSources(OptionTable const& options, SplitMode split) {
    SourcePlan plan;
    plan.stereoInput = split != SplitMode::None;
    if (optionValue(options, "--gstreamer") != nullptr) {
        plan.kind = SourceKind::GStreamer;
        plan.live = true;
        planGStreamer(options, plan);
    } else if (optionValue(options, "--rtmp") != nullptr) {
        plan.kind = SourceKind::Rtmp;
        plan.live = true;
        planRtmp(options, plan);
    } else if (std::string const* webcam = optionValue(options, "--webcam")) {
        plan.kind = SourceKind::Webcam;
        plan.live = true;
        plan.left.index = readInteger(*webcam);
        std::string const* right = optionValue(options, "--webcam_right");
        // A split stream already carries both pictures, so '--webcam_right' is ignored when
        // '--split' is given; the video branch does the same.
        if (split == SplitMode::None && right != nullptr) {
            plan.opensRight = true;
            plan.right.index = readInteger(*right);
        }
    } else if (std::string const* video = optionValue(options, "--video")) {
        plan.kind = SourceKind::Video;
        plan.left.location = *video;
        std::string const* right = optionValue(options, "--video_right");
        if (split == SplitMode::None && right != nullptr) {
            plan.opensRight = true;
            plan.right.location = *right;
        }
    }
    // Stereo comes either from a split or from a second source. With '--webcam 1 --webcam_right 2'
    // and no split, the flag is false until this line.
    if (plan.opensRight) plan.stereoInput = true;
    return plan;
}

// Releasing a capture that was never opened does nothing, so this also suits a run with a single
// source.
void Captures::release() {
    left.release();
    right.release();
}

void openSources(SourcePlan const& plan, Settings const& settings, Captures& captures, CaptureCalls const& calls) {
    // A refused plan has no usable location, so nothing is opened and sourceProblem reports the
    // refusal.
    if (!plan.refusal.empty()) return;
    switch (plan.kind) {
        case SourceKind::GStreamer:
        case SourceKind::Rtmp: calls.openLocation(captures.left, plan.left.location, plan.left.apiPreference); break;
        case SourceKind::Webcam:
            openWebcam(captures.left, plan.left.index, settings, calls);
            if (plan.opensRight) openWebcam(captures.right, plan.right.index, settings, calls);
            break;
        case SourceKind::Video:
            openVideo(captures.left, plan.left.location, calls);
            if (plan.opensRight) openVideo(captures.right, plan.right.location, calls);
            break;
        case SourceKind::None: break;
    }
}

// Only the captures the loop reads count: with '--select right' on two sources the left one is never read.
std::optional<std::string> sourceProblem(SourcePlan const& plan, SelectedCamera camera, Captures const& captures) {
    if (plan.kind == SourceKind::None) {
        return std::string(
            "ERROR: No video source given. Please use '--webcam', '--video', '--gstreamer' or "
            "'--rtmp' (see '--help').");
    }
    // Has to precede the isOpened tests: a refused plan leaves the captures unopened, and the
    // operator would otherwise read 'Cannot open' in place of the real reason.
    if (!plan.refusal.empty()) return plan.refusal;
    // With a single source the left capture counts whatever '--select' says, so a split stream
    // with '--select right' still needs it. With two sources and no selection both are needed, and
    // a failure of the left one is reported first.
    bool const readsLeft = !plan.opensRight || camera != SelectedCamera::Right;
    bool const readsRight = plan.opensRight && camera != SelectedCamera::Left;
    if (readsLeft && !captures.left.isOpened()) return "ERROR: Cannot open " + describe(plan.kind, plan.left) + ".";
    if (readsRight && !captures.right.isOpened()) return "ERROR: Cannot open " + describe(plan.kind, plan.right) + ".";
    return std::nullopt;
}

}  // namespace cli
