/*
 * Turns the argument words into a table of option texts, and the table into typed values.
 * parseOptions checks names and pairing only; resolveSettings and resolveSelection read the table
 * afterwards through optionValue, so a bad value shows up there and not while parsing. An unknown
 * model, split or camera word brings a warning and a fallback, whereas a bad frame rate, a
 * misplaced '--select' or a missing calibration file yields an empty optional. resolveSelection
 * and calibrationMode also take whether the input is stereo, so that has to be settled before they
 * are called.
 */
#include "CommandLine.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace cli {
namespace {

// '--help' is absent because wantsHelp looks for it as the first word; as a later option name it
// is refused like an unknown one. A new option has to be listed here, or parseOptions rejects it
// before optionValue can find it.
const std::vector<std::string> ACCEPTED_OPTIONS = {
    "--width",  "--height", "--fps",         "--hdist",      "--model",        "--split",
    "--output", "--video",  "--video_right", "--webcam",     "--webcam_right", "--gstreamer",
    "--rtmp",   "--codec",  "--port",        "--calib_left", "--calib_right",  "--select"};

bool isAccepted(std::string const& word) {
    for (std::string const& name : ACCEPTED_OPTIONS) {
        if (word == name) return true;
    }
    return false;
}

// The comparison is exact, so 'Rational' warns and yields the classic model. Leaving the option
// out is different: it keeps the rational default of Settings.
int modelNamed(std::string const& name, std::ostream& errors) {
    if (name == "rational") return Calibrator::MODEL_RATIONAL;
    if (name == "classic") return Calibrator::MODEL_CLASSIC;
    if (name == "full") return Calibrator::MODEL_FULL;
    errors << "'" << name << "' is an unknown model. Set to 'classic' by default." << std::endl;
    return Calibrator::MODEL_CLASSIC;
}

// Never yields None, so even a mistyped value makes planSources treat the input as stereo.
SplitMode splitNamed(std::string const& name, std::ostream& errors) {
    if (name == "horizontal") return SplitMode::Horizontal;
    if (name == "vertical") return SplitMode::Vertical;
    errors << "'" << name << "' is an unknown value for the '--split' option. Set to 'vertical' by default."
           << std::endl;
    return SplitMode::Vertical;
}

SelectedCamera cameraNamed(std::string const& name, std::ostream& errors) {
    if (name == "left") return SelectedCamera::Left;
    if (name == "right") return SelectedCamera::Right;
    errors << "'" << name << "' is an unknown value for the '--select' option. Set to 'left' by default." << std::endl;
    return SelectedCamera::Left;
}

}  // namespace

// The pointer refers into the table and is valid only while that entry lives. An option given with
// an empty text still yields a pointer, so it stays distinct from one not given.
std::string const* optionValue(OptionTable const& options, std::string const& name) {
    auto const entry = options.find(name);
    return entry == options.end() ? nullptr : &entry->second;
}

// The empty test has to come first, since front() on an empty vector is undefined.
bool wantsHelp(std::vector<std::string> const& args) { return args.empty() || args.front() == "--help"; }

std::optional<OptionTable> parseOptions(std::vector<std::string> const& args, std::ostream& errors) {
    OptionTable options;
    // Steps over name and value together, so a value is never tested as a name: '--output --width'
    // stores '--width' as the output name.
    for (size_t i = 0; i < args.size(); i += 2) {
        std::string const& name = args[i];
        if (!isAccepted(name)) {
            errors << "ERROR: option '" << name << "' doesn't exist. Please use '--help' for more information."
                   << std::endl;
            return std::nullopt;
        }
        // With three words the last name has i = 2, and i + 1 equals the size; returning here
        // keeps args[i + 1] below within the vector.
        if (i + 1 == args.size()) {
            errors << "ERROR: missing value after '" << name << "'." << std::endl;
            return std::nullopt;
        }
        options[name] = args[i + 1];
    }
    return options;
}

// Values beyond the range of int are held at its ends rather than wrapped.
int readInteger(std::string const& text) {
    // '30x' gives 30. strtol itself stops at the ends of long, so the two range checks matter
    // where long is wider than int.
    long const value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

std::optional<Settings> resolveSettings(OptionTable const& options, std::ostream& errors) {
    Settings settings;
    if (std::string const* width = optionValue(options, "--width")) settings.width = readInteger(*width);
    if (std::string const* height = optionValue(options, "--height")) settings.height = readInteger(*height);
    if (std::string const* fps = optionValue(options, "--fps")) settings.fps = readInteger(*fps);
    // A given grid unit is divided by ten (in single precision); the default is used as it is.
    if (std::string const* hdist = optionValue(options, "--hdist")) {
        settings.hdist = std::strtof(hdist->c_str(), nullptr) / 10.0f;
    }

    if (std::string const* model = optionValue(options, "--model")) settings.model = modelNamed(*model, errors);

    if (std::string const* output = optionValue(options, "--output")) settings.output = *output;
    // The frame period divides by the rate.
    if (settings.fps <= 0) {
        // The option is present whenever this is reached, because the default rate of 60 is
        // positive; that is why the pointer is used without a null test.
        errors << "ERROR: The frame rate must be a positive whole number of frames per second, not '"
               << *optionValue(options, "--fps") << "'." << std::endl;
        return std::nullopt;
    }
    // Whole microseconds with the remainder dropped: 30 frames per second gives 33333.
    settings.framePeriodMicroseconds = 1000000L / settings.fps;

    if (std::string const* split = optionValue(options, "--split")) settings.split = splitNamed(*split, errors);
    return settings;
}

std::optional<Selection> resolveSelection(OptionTable const& options, bool stereoInput, std::ostream& errors) {
    Selection selection;
    if (std::string const* camera = optionValue(options, "--select")) {
        if (!stereoInput) {
            errors << "ERROR: Select option cannot be applied for non-stereo input." << std::endl;
            return std::nullopt;
        }
        selection.camera = cameraNamed(*camera, errors);
    } else if (stereoInput) {
        std::string const* left = optionValue(options, "--calib_left");
        if (left == nullptr) {
            errors << "ERROR: In the stereo case, left camera calibration file has to be provided." << std::endl;
            return std::nullopt;
        }
        std::string const* right = optionValue(options, "--calib_right");
        if (right == nullptr) {
            errors << "ERROR: In the stereo case, right camera calibration file has to be provided." << std::endl;
            return std::nullopt;
        }
    }
    // Copied for every kind of input, so files given along with '--select' or for a single camera
    // are carried too; the texts stay empty when the options are absent.
    if (std::string const* left = optionValue(options, "--calib_left")) selection.calibLeft = *left;
    if (std::string const* right = optionValue(options, "--calib_right")) selection.calibRight = *right;
    return selection;
}

// A stereo input with one camera selected is calibrated as a single camera, which is why
// resolveSelection asks for no calibration files in that case.
int calibrationMode(bool stereoInput, SelectedCamera camera) {
    return stereoInput && camera == SelectedCamera::None ? Calibrator::STEREO : Calibrator::MONOCULAR;
}

}  // namespace cli
