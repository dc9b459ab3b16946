/*
 * Holds the help text as a list of lines and prints it. helpLines builds the list anew on each
 * call, filling in the calibrator's version and the example stream address, and printHelp writes
 * it out line by line. The option names and defaults are plain text here, so they have to be kept
 * in step by hand with the accepted options and the defaults in the command line code.
 */
#include "HelpText.h"

#include "Calibrator.h"

namespace cli {

// A const at namespace scope is local to its file unless declared extern before, so the
// declaration in the included header is what lets other files link to this one.
char const* const RTMP_EXAMPLE = "rtmp://127.0.0.1/live/camera";

// Each element is one output line, and an empty string is a blank line. Neighbouring literals with
// no comma between them join into a single line, which is how long lines are wrapped in the
// source. A comma dropped between two entries therefore still compiles but merges them, and one
// added inside a wrapped entry breaks it in two. Where a constant is inserted, one operand of the
// + must be a std::string, as two character pointers cannot be added; hence the explicit
// std::string before the RTMP example.
std::vector<std::string> helpLines() {
    return {
        "Welcome to the Calibration application.",
        "Current application version: " + Calibrator::VERSION,
        "",
        "Commands:",
        "",
        "   -> P:       Take picture.",
        "   -> ENTER:   Calibrate.",
        "   -> Q:       Quit.",
        "",
        "Possible options for the test application:",
        "",
        "        --help              Display this help.",
        "",
        "        --width             Set the frame width. Default is '640'.",
        "",
        "        --height            Set the frame height. Default is '480'.",
        "",
        "        --fps               Set the input framerate. Default is '60'.",
        "",
        "        --hdist             Set the distance of the HDIST distance value on the pattern, in meters. Default "
        "is '0.19'.",
        "",
        "        --model             Set the calibration model: 'classic', 'rational', or 'full'. Default is "
        "'rational'.",
        "",
        "        --output            Set output calibration file name and path.",
        "",
        "        --video             Path to the video to be processed. In case of stereoscopy, is the left video",
        "",
        "        --video_right       Enable stereoscopy for video, and provide the path to the right video. Must be "
        "used ",
        "                            together with '--video' for the left video.",
        "",
        "        --webcam            Open the webcam with the index provided. In case of stereoscopy, is the left "
        "webcam.",
        "",
        "        --webcam_right      Enable stereoscopy for webcams, and provide the index of the right webcam. Must "
        "be ",
        "                            used together with '--webcam' for the left webcam.",
        "",
        "        --split             Split the video in half, 'horizontal' or 'vertical', to allow stereoscopy from "
        "a single stream",
        "",
        "        --select      \t    In the stereo case, select one camera for monocular calibration. Posible values "
        "are 'left' or 'right'.",
        "",
        "        --gstreamer         Acquire the video stream using gstreamer, and provide the IP address of the "
        "host. Default",
        "                            codec is 'h264', and default port is '5000'.",
        "",
        "        --codec             Should be used with '--gstreamer'. Available codecs are 'h264' and 'mjpeg'.",
        "",
        "        --port              Should be used with '--gstreamer'. Set the port of the gstreamer host.",
        "",
        "        --rtmp              Address of the RTMP address from where the stream should be acquired, such ",
        std::string("                            as '") + RTMP_EXAMPLE + "'.",
        "",
        "        --calib_left        JSON calibration parameters of the left camera. Required for stereo "
        "calibration.",
        "",
        "        --calib_right       JSON calibration parameters of the right camera. Required for stereo "
        "calibration.",
        "",
        "",
        "Examples: ",
        "",
        "   -> Simple calibration of a classic 640x480 webcam:",
        "",
        "        ./Lensquire --webcam 0",
        "",
        "   -> Calibration of a webcam with some other options set:",
        "",
        "        ./Lensquire --webcam 0 --width 1280 --height 720 --fps 30 --hdist 0.18 --output my_file",
        "",
        "   -> Calibration of a single 1280x480 stereo cam (ex. ELP model):",
        "",
        "        ./Lensquire --webcam 0 --width 1280 --height 480 --split vertical --select left --output left",
        "        ./Lensquire --webcam 0 --width 1280 --height 480 --split vertical --select right --output right",
        "        ./Lensquire --webcam 0 --width 1280 --height 480 --split vertical --calib_left left.json "
        "--calib_right right.json --output stereo",
        "",
        "   -> Calibration of a pair of 640x480 webcam for stereo:",
        "",
        "        ./Lensquire --webcam 1 --model rational --output left",
        "        ./Lensquire --webcam 2 --model rational --output right",
        "        ./Lensquire --webcam 1 --webcam_right 2 --calib_left left.json --calib_right right.json --output "
        "stereo",
        "",
    };
}

// The list is a temporary that the range-based for keeps alive until the loop ends, so the
// references to its lines stay valid. The last entry is empty, so the output ends with a blank
// line.
void printHelp(std::ostream& out) {
    for (std::string const& line : helpLines()) out << line << std::endl;
}

}  // namespace cli
