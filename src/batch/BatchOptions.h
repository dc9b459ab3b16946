#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The command line of lensquire-batch: what to read, how to calibrate and what to write.
namespace batch {

enum class InputKind { None, Video, Images };
enum class Split { None, Vertical, Horizontal };

// Exit statuses of the tool.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;     // unreadable input, too few usable views, a failed solve, a file not written
constexpr int EXIT_BAD_USAGE = 2;  // an unknown option, a missing or bad value

// --model fisheye: the equidistant fisheye model of cv::fisheye (four coefficients). The pinhole
// models keep the library's numbers (Calibrator::MODEL_CLASSIC, _RATIONAL, _FULL).
constexpr int MODEL_FISHEYE = 40;

struct Input {
    InputKind kind = InputKind::None;
    std::string location;  // video file or capture location, or image folder
};

struct BatchOptions {
    Input left;   // the only input of a single camera
    Input right;  // second input of a stereo pair, or none
    Split split = Split::None;
    std::string leftCalibration;  // single-camera result files for a stereo run (both or neither)
    std::string rightCalibration;
    int width = 0;  // working frame size; 0 x 0: the input's own frame size
    int height = 0;
    int model = 20;       // Calibrator::MODEL_RATIONAL
    float hdist = 0.02f;  // grid unit in metres, as given
    std::string output = "batch";
    int maxViews = 40;
    bool refine = false;
    bool flatTarget = false;  // keep the nominal flat grid: no estimate of the sheet's shape
    bool keepAll = false;     // every detected frame is a view: no blur, repeat or view-limit test
    bool quiet = false;       // no stage lines on standard error
    int undistort = 0;
    double balance = 0;  // fisheye undistortion and rectification: 0 only valid pixels .. 1 the whole frame
    std::string exportOpencv;
    std::string exportRos;
    int threads = 0;  // threads that search the frames; 0: one a core the run may use
    bool help = false;

    bool stereo() const { return split != Split::None || right.kind != InputKind::None; }
    bool fisheye() const { return model == MODEL_FISHEYE; }
    bool sizeGiven() const { return width > 0 && height > 0; }
};

// The files a run may write beside `output` NAME, by their final names (the undistorted frames
// and the exports not among them).
std::vector<std::string> runFileNames(std::string const& output);

// Reads the arguments; on an error writes one line to `errors` and gives nothing.
std::optional<BatchOptions> parseBatchOptions(std::vector<std::string> const& args, std::ostream& errors);

// The help text: every option, its value and default.
void printBatchHelp(std::ostream& out);

}  // namespace batch
