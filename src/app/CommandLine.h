#pragma once

#include "Calibrator.h"

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Reading the command line: the option table, and the run settings resolved from it. Errors and
// fallback warnings go to the stream given (the tool passes standard error), one flushed line each.
namespace cli {

// Option name to the value given last, e.g. {"--webcam", "0"}.
using OptionTable = std::map<std::string, std::string>;

enum class SplitMode { None, Horizontal, Vertical };
enum class SelectedCamera { None, Left, Right };

// The status main returns for an error before the loop (255 as the shell sees it).
constexpr int ERROR_STATUS = -1;
// The status for the help text and for the quit key.
constexpr int HELP_STATUS = 1;

// The value given for the option, or nullptr when it was not given.
std::string const* optionValue(OptionTable const& options, std::string const& name);

// True when the help text is asked for: no arguments, or "--help" as the first one.
bool wantsHelp(std::vector<std::string> const& args);

// Reads the arguments as pairs of an accepted option name and its value; nothing on an unknown
// name or a name without a value (the error is written to `errors`).
std::optional<OptionTable> parseOptions(std::vector<std::string> const& args, std::ostream& errors);

// The settings that need no source: numbers, model, output name, frame period and split mode.
struct Settings {
    int width = 640;
    int height = 480;
    int fps = 60;
    float hdist = 0.19f;
    int model = Calibrator::MODEL_RATIONAL;
    std::string output;
    long framePeriodMicroseconds = 1000000 / 60;
    SplitMode split = SplitMode::None;
};

// Resolves the numbers, the model (warning on an unknown one), the output name, the frame period
// and the split mode (warning on an unknown one), in this order; nothing when the frame rate is not
// a positive number.
std::optional<Settings> resolveSettings(OptionTable const& options, std::ostream& errors);

// Leading base-10 integer of the text as strtol reads it; 0 when there is none.
int readInteger(std::string const& text);

// The camera choice and calibration files, checked against the kind of input.
struct Selection {
    SelectedCamera camera = SelectedCamera::None;
    std::string calibLeft;
    std::string calibRight;
};

// '--select' needs a stereo input (unknown values fall back to left with a warning); a stereo input
// without '--select' needs both calibration files. Nothing when a check fails.
std::optional<Selection> resolveSelection(OptionTable const& options, bool stereoInput, std::ostream& errors);

// Calibrator::STEREO for a stereo input with no camera selected, else Calibrator::MONOCULAR.
int calibrationMode(bool stereoInput, SelectedCamera camera);

}  // namespace cli
