#pragma once

#include "CommandLine.h"

#include <opencv2/videoio.hpp>

#include <functional>
#include <optional>
#include <ostream>
#include <string>

// Which captures the tool opens, and how, from the source options; then the opening itself.
namespace cli {

enum class SourceKind { None, GStreamer, Rtmp, Webcam, Video };

// One capture's location: a device index, a file path or a pipeline text.
struct CaptureTarget {
    int index = 0;         // webcam
    std::string location;  // video file path or pipeline text
    int apiPreference = cv::CAP_ANY;
};

struct SourcePlan {
    SourceKind kind = SourceKind::None;
    bool live = false;         // webcam and streams: keys are polled for 1 ms only
    bool stereoInput = false;  // a split stream or two sources
    bool opensRight = false;   // two sources: the right capture is opened too
    CaptureTarget left;
    CaptureTarget right;
    // Why no capture is opened although a source was given (a value that cannot go into a pipeline,
    // an unknown codec); reported after the selection checks, like a source that fails to open.
    std::string refusal;
};

// The first source option present, in the order '--gstreamer', '--rtmp', '--webcam', '--video';
// a second source ('--webcam_right', '--video_right') only without a split.
SourcePlan planSources(OptionTable const& options, SplitMode split);

// The TCP GStreamer pipeline for the host, port and codec; nothing for a codec other than h264 and mjpeg.
std::optional<std::string> tcpPipeline(std::string const& host, std::string const& port, std::string const& codec);

// The RTMP pipeline for the stream location.
std::string rtmpPipeline(std::string const& location);

struct Captures {
    cv::VideoCapture left;
    cv::VideoCapture right;
    void release();
};

// The calls on the captures that opening makes, and the back end each location asks for
// (cv::CAP_ANY leaves the choice to OpenCV): OpenCV's own calls unless a test records them.
struct CaptureCalls {
    std::function<void(cv::VideoCapture&, int index)> openDevice = [](cv::VideoCapture& capture, int index) {
        capture.open(index);
    };
    std::function<void(cv::VideoCapture&, std::string const& location, int apiPreference)> openLocation =
        [](cv::VideoCapture& capture, std::string const& location, int apiPreference) {
            capture.open(location, apiPreference);
        };
    std::function<void(cv::VideoCapture&, int property, double value)> set =
        [](cv::VideoCapture& capture, int property, double value) { capture.set(property, value); };
};

// Opens what the plan names: a webcam with the frame size and rate asked for, a video file
// rewound to its first frame, or a pipeline. The outcome is looked at by sourceProblem.
void openSources(SourcePlan const& plan, Settings const& settings, Captures& captures,
                 CaptureCalls const& calls = CaptureCalls());

// The error to report when the loop would get no frames: no source given, a refused source, or
// a capture it reads that is not open. Nothing when the sources are usable.
std::optional<std::string> sourceProblem(SourcePlan const& plan, SelectedCamera camera, Captures const& captures);

}  // namespace cli
