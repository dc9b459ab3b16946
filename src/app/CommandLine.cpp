#include "CommandLine.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace cli {
namespace {

const std::vector<std::string> ACCEPTED_OPTIONS = {
    "--width",  "--height", "--fps",         "--hdist",      "--model",        "--split",
    "--output", "--video",  "--video_right", "--webcam",     "--webcam_right", "--gstreamer",
    "--rtmp",   "--codec",  "--port",        "--calib_left", "--calib_right",  "--select"};

bool isAccepted(const std::string& word) {
    for (const std::string& name : ACCEPTED_OPTIONS) {
        if (word == name) return true;
    }
    return false;
}

int modelNamed(const std::string& name, std::ostream& errors) {
    if (name == "rational") return Calibrator::MODEL_RATIONAL;
    if (name == "classic") return Calibrator::MODEL_CLASSIC;
    if (name == "full") return Calibrator::MODEL_FULL;
    errors << "'" << name << "' is an unknown model. Set to 'classic' by default." << std::endl;
    return Calibrator::MODEL_CLASSIC;
}

SplitMode splitNamed(const std::string& name, std::ostream& errors) {
    if (name == "horizontal") return SplitMode::Horizontal;
    if (name == "vertical") return SplitMode::Vertical;
    errors << "'" << name << "' is an unknown value for the '--split' option. Set to 'vertical' by default."
           << std::endl;
    return SplitMode::Vertical;
}

SelectedCamera cameraNamed(const std::string& name, std::ostream& errors) {
    if (name == "left") return SelectedCamera::Left;
    if (name == "right") return SelectedCamera::Right;
    errors << "'" << name << "' is an unknown value for the '--select' option. Set to 'left' by default." << std::endl;
    return SelectedCamera::Left;
}

}  // namespace

const std::string* optionValue(const OptionTable& options, const std::string& name) {
    const auto entry = options.find(name);
    return entry == options.end() ? nullptr : &entry->second;
}

bool wantsHelp(const std::vector<std::string>& args) { return args.empty() || args.front() == "--help"; }

std::optional<OptionTable> parseOptions(const std::vector<std::string>& args, std::ostream& errors) {
    OptionTable options;
    for (size_t i = 0; i < args.size(); i += 2) {
        const std::string& name = args[i];
        if (!isAccepted(name)) {
            errors << "ERROR: option '" << name << "' doesn't exist. Please use '--help' for more information."
                   << std::endl;
            return std::nullopt;
        }
        if (i + 1 == args.size()) {
            errors << "ERROR: missing value after '" << name << "'." << std::endl;
            return std::nullopt;
        }
        options[name] = args[i + 1];
    }
    return options;
}

// Values beyond the range of int are held at its ends rather than wrapped.
int readInteger(const std::string& text) {
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

std::optional<Settings> resolveSettings(const OptionTable& options, std::ostream& errors) {
    Settings settings;
    if (const std::string* width = optionValue(options, "--width")) settings.width = readInteger(*width);
    if (const std::string* height = optionValue(options, "--height")) settings.height = readInteger(*height);
    if (const std::string* fps = optionValue(options, "--fps")) settings.fps = readInteger(*fps);
    // A given grid unit is divided by ten (in single precision); the default is used as it is.
    if (const std::string* hdist = optionValue(options, "--hdist")) {
        settings.hdist = std::strtof(hdist->c_str(), nullptr) / 10.0f;
    }

    if (const std::string* model = optionValue(options, "--model")) settings.model = modelNamed(*model, errors);

    if (const std::string* output = optionValue(options, "--output")) settings.output = *output;
    // The frame period divides by the rate.
    if (settings.fps <= 0) {
        errors << "ERROR: The frame rate must be a positive whole number of frames per second, not '"
               << *optionValue(options, "--fps") << "'." << std::endl;
        return std::nullopt;
    }
    settings.framePeriodMicroseconds = 1000000L / settings.fps;

    if (const std::string* split = optionValue(options, "--split")) settings.split = splitNamed(*split, errors);
    return settings;
}

std::optional<Selection> resolveSelection(const OptionTable& options, bool stereoInput, std::ostream& errors) {
    Selection selection;
    if (const std::string* camera = optionValue(options, "--select")) {
        if (!stereoInput) {
            errors << "ERROR: Select option cannot be applied for non-stereo input." << std::endl;
            return std::nullopt;
        }
        selection.camera = cameraNamed(*camera, errors);
    } else if (stereoInput) {
        const std::string* left = optionValue(options, "--calib_left");
        if (left == nullptr) {
            errors << "ERROR: In the stereo case, left camera calibration file has to be provided." << std::endl;
            return std::nullopt;
        }
        const std::string* right = optionValue(options, "--calib_right");
        if (right == nullptr) {
            errors << "ERROR: In the stereo case, right camera calibration file has to be provided." << std::endl;
            return std::nullopt;
        }
    }
    if (const std::string* left = optionValue(options, "--calib_left")) selection.calibLeft = *left;
    if (const std::string* right = optionValue(options, "--calib_right")) selection.calibRight = *right;
    return selection;
}

int calibrationMode(bool stereoInput, SelectedCamera camera) {
    return stereoInput && camera == SelectedCamera::None ? Calibrator::STEREO : Calibrator::MONOCULAR;
}

}  // namespace cli
