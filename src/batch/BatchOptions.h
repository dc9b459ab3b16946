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
    int width = 640;
    int height = 480;
    int model = 20;       // Calibrator::MODEL_RATIONAL
    float hdist = 0.02f;  // grid unit in metres, as given
    std::string output = "batch";
    int maxViews = 40;
    bool refine = false;
    int undistort = 0;
    std::string exportOpencv;
    std::string exportRos;
    bool help = false;

    bool stereo() const { return split != Split::None || right.kind != InputKind::None; }
};

// Reads the arguments; on an error writes one line to `errors` and gives nothing.
std::optional<BatchOptions> parseBatchOptions(std::vector<std::string> const& args, std::ostream& errors);

// The help text: every option, its value and default.
void printBatchHelp(std::ostream& out);

}  // namespace batch
