// The command line of the tool: help text, option pairs, settings with their fallbacks, the choice
// and texts of the sources, the stereo preconditions; as functions, and a few cases through the binary.
#include "CaptureLoop.h"
#include "ChildProcess.h"
#include "CommandLine.h"
#include "HelpText.h"
#include "RenderedVideo.h"
#include "SampleFrames.h"
#include "Sources.h"

#include "Calibrator.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using cli::OptionTable;
using cli::SelectedCamera;
using cli::SourceKind;
using cli::SplitMode;
using Args = std::vector<std::string>;

// The help text as the tool prints it, line by line; line 48 holds an example address of our choice.
const std::vector<char const*> HELP_LINES = {
    "Welcome to the Calibration application.",
    "Current application version: 5.1.0",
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
    "        --hdist             Set the distance of the HDIST distance value on the pattern, in meters. Default is "
    "'0.19'.",
    "",
    "        --model             Set the calibration model: 'classic', 'rational', or 'full'. Default is 'rational'.",
    "",
    "        --output            Set output calibration file name and path.",
    "",
    "        --video             Path to the video to be processed. In case of stereoscopy, is the left video",
    "",
    "        --video_right       Enable stereoscopy for video, and provide the path to the right video. Must be used ",
    "                            together with '--video' for the left video.",
    "",
    "        --webcam            Open the webcam with the index provided. In case of stereoscopy, is the left webcam.",
    "",
    "        --webcam_right      Enable stereoscopy for webcams, and provide the index of the right webcam. Must be ",
    "                            used together with '--webcam' for the left webcam.",
    "",
    "        --split             Split the video in half, 'horizontal' or 'vertical', to allow stereoscopy from a "
    "single stream",
    "",
    "        --select      \t    In the stereo case, select one camera for monocular calibration. Posible values are "
    "'left' or 'right'.",
    "",
    "        --gstreamer         Acquire the video stream using gstreamer, and provide the IP address of the host. "
    "Default",
    "                            codec is 'h264', and default port is '5000'.",
    "",
    "        --codec             Should be used with '--gstreamer'. Available codecs are 'h264' and 'mjpeg'.",
    "",
    "        --port              Should be used with '--gstreamer'. Set the port of the gstreamer host.",
    "",
    "        --rtmp              Address of the RTMP address from where the stream should be acquired, such ",
    nullptr,  // 48: the example stream address, checked by its form
    "",
    "        --calib_left        JSON calibration parameters of the left camera. Required for stereo calibration.",
    "",
    "        --calib_right       JSON calibration parameters of the right camera. Required for stereo calibration.",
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
    "        ./Lensquire --webcam 0 --width 1280 --height 480 --split vertical --calib_left left.json --calib_right "
    "right.json --output stereo",
    "",
    "   -> Calibration of a pair of 640x480 webcam for stereo:",
    "",
    "        ./Lensquire --webcam 1 --model rational --output left",
    "        ./Lensquire --webcam 2 --model rational --output right",
    "        ./Lensquire --webcam 1 --webcam_right 2 --calib_left left.json --calib_right right.json --output stereo",
    "",
};

// Builds the whole help text from the list of lines, with a newline after each one, the last
// included. The HelpText test compares it with what printHelp writes, and the Binary test with the
// tool's standard output, so both are held to the same list that is checked line by line against
// HELP_LINES.
std::string helpText() {
    std::string text;
    for (std::string const& line : cli::helpLines()) text += line + "\n";
    return text;
}

// ---------------------------------------------------------------------------------------------
// Help text

TEST(HelpText, SeventySixLinesAsPrinted) {
    const std::vector<std::string> lines = cli::helpLines();
    // An assertion rather than an expectation, because the loop below indexes HELP_LINES with the
    // positions of the other list. With a longer list from the tool it would otherwise read past
    // the end of the expected one.
    ASSERT_EQ(lines.size(), HELP_LINES.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        if (HELP_LINES[i] == nullptr) continue;
        EXPECT_EQ(lines[i], HELP_LINES[i]) << "line " << i + 1;
    }
    // The list being right does not yet show that the printing is. This compares the stream with
    // the joined lines, so a missing last newline or a line printed twice would fail here and not
    // above.
    std::ostringstream printed;
    cli::printHelp(printed);
    EXPECT_EQ(printed.str(), helpText());
}

// "rtmp://" + a loopback host + "/" + application + "/" + stream name.
TEST(HelpText, RtmpExampleIsALoopbackAddressWithApplicationAndStream) {
    const std::string line = cli::helpLines().at(47);
    const std::string prefix = "                            as 'rtmp://";
    // A search from the right that may start no later than position 0 can match just the beginning
    // of the line, so this asks whether the line starts with the prefix. The cuts below rely on
    // it, hence the assertion.
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    ASSERT_EQ(line.substr(line.size() - 2), "'.");
    // Cuts off the prefix and the closing quote and full stop. The length cannot wrap below zero:
    // the prefix ends in two slashes, so a line that starts with it and ends in a quote and a full
    // stop is at least two characters longer than the prefix.
    const std::string rest = line.substr(prefix.size(), line.size() - prefix.size() - 2);
    const size_t hostEnd = rest.find('/');
    ASSERT_NE(hostEnd, std::string::npos);
    // The rest is taken apart at its slashes. For 'localhost/live/cam' the host is 'localhost',
    // the path is 'live/cam' and the slash in the path is at 4. The host is compared whole, so one
    // followed by a port number would fail.
    const std::string host = rest.substr(0, hostEnd);
    EXPECT_TRUE(host == "127.0.0.1" || host == "localhost") << host;
    const std::string path = rest.substr(hostEnd + 1);
    const size_t slash = path.find('/');
    ASSERT_NE(slash, std::string::npos) << path;
    // A slash at position 0 would mean an empty application, as in 'localhost//cam'. The next
    // check catches the other end: for 'live/' the slash is at 4 and the size is 5, so 4 + 1 is
    // not below 5 and the stream name is missing.
    EXPECT_GT(slash, 0u) << "no application";
    EXPECT_LT(slash + 1, path.size()) << "no stream name";
    // White space and '!' are what the '--rtmp' option refuses in a location, so an example
    // holding one of them could not be used as printed. The search covers the path alone, since
    // the host was already compared with two fixed names.
    EXPECT_EQ(path.find_first_of(" \t!"), std::string::npos);
}

TEST(HelpText, AskedForByNoArgumentsOrHelpFirst) {
    // The arguments come without the program's name, so an empty list means that the tool was
    // started with nothing after it.
    EXPECT_TRUE(cli::wantsHelp({}));
    EXPECT_TRUE(cli::wantsHelp({"--help"}));
    EXPECT_TRUE(cli::wantsHelp({"--help", "--bogus", "x"}));
    // Help counts in the first position alone, and words after it are not looked at. Further back,
    // '--help' is left to parseOptions, which refuses it as an unknown option; the cases there and
    // in BinaryErrors hold the message.
    EXPECT_FALSE(cli::wantsHelp({"--webcam", "0", "--help"}));
    EXPECT_FALSE(cli::wantsHelp({"--HELP"}));
}

// ---------------------------------------------------------------------------------------------
// Option pairs

struct ParseCase {
    // The words after the program's name, in the order they would be typed.
    Args args;
    std::optional<OptionTable> table;  // nothing: refused with `error`
    // The complete text expected on the error stream, newline included; empty when the words are
    // accepted.
    std::string error;
};

// Carries one ParseCase per test. The parameterized tests run under the suite name
// 'CommandLine/ParseOptions', while the plain TEST further down that uses the same word belongs to
// the suite 'ParseOptions', so a test filter has to name the two separately.
class ParseOptions : public ::testing::TestWithParam<ParseCase> {};

// Compares the result and the error text for accepted and refused input alike. A refused case
// therefore also shows that parsing stops at its first error: a second message would make the text
// differ. An accepted one shows that nothing is written.
TEST_P(ParseOptions, TableOrTheFirstError) {
    ParseCase const& c = GetParam();
    std::ostringstream errors;
    const std::optional<OptionTable> table = cli::parseOptions(c.args, errors);
    EXPECT_EQ(table, c.table);
    EXPECT_EQ(errors.str(), c.error);
}

// Shared by the parser cases and by the case that runs the binary, so the wording is held in one
// place for both.
const std::string UNKNOWN_BOGUS = "ERROR: option '--bogus' doesn't exist. Please use '--help' for more information.\n";

// Words are read in pairs of name and value, and a name is checked before its value is looked for:
// '--bogus' alone lacks a value too, but is reported as unknown. A repeated option keeps its last
// value, so '--webcam 0 --webcam 2' leaves 2. These cases have no names and are numbered by
// position, so one inserted in the middle shifts the numbers of those after it.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, ParseOptions,
    ::testing::Values(
        ParseCase{{"--webcam", "0", "--width", "1280"}, OptionTable{{"--webcam", "0"}, {"--width", "1280"}}, ""},
        ParseCase{{"--webcam", "0", "--webcam", "2"}, OptionTable{{"--webcam", "2"}}, ""},
        // A value is the next word, whatever it looks like.
        ParseCase{{"--output", "--width"}, OptionTable{{"--output", "--width"}}, ""},
        ParseCase{{"--select", ""}, OptionTable{{"--select", ""}}, ""},
        ParseCase{{"--webcam"}, std::nullopt, "ERROR: missing value after '--webcam'.\n"},
        ParseCase{{"--webcam", "0", "--width"}, std::nullopt, "ERROR: missing value after '--width'.\n"},
        ParseCase{{"--bogus"}, std::nullopt, UNKNOWN_BOGUS},
        ParseCase{{"--webcam", "0", "--bogus"}, std::nullopt, UNKNOWN_BOGUS},
        ParseCase{{"--bogus", "1", "--webcam"}, std::nullopt, UNKNOWN_BOGUS},
        ParseCase{{"--webcam", "0", "--help"},
                  std::nullopt,
                  "ERROR: option '--help' doesn't exist. Please use '--help' for more information.\n"},
        ParseCase{{"--Width", "640"},
                  std::nullopt,
                  "ERROR: option '--Width' doesn't exist. Please use '--help' for more information.\n"},
        ParseCase{
            {"", "640"}, std::nullopt, "ERROR: option '' doesn't exist. Please use '--help' for more information.\n"},
        ParseCase{{"--width=640"},
                  std::nullopt,
                  "ERROR: option '--width=640' doesn't exist. Please use '--help' for more information.\n"},
        ParseCase{{"-width", "640"},
                  std::nullopt,
                  "ERROR: option '-width' doesn't exist. Please use '--help' for more information.\n"},
        // A value in option position is read as a name.
        ParseCase{{"--webcam", "0", "1", "--width"},
                  std::nullopt,
                  "ERROR: option '1' doesn't exist. Please use '--help' for more information.\n"}));

// Gives each option name the value 'v', which is no number, no model and no codec. That it is
// accepted for '--width' or '--codec' shows that the parser judges names and pairing alone; what a
// value means is decided later, by resolveSettings, planSources and resolveSelection. An option
// added to the tool needs its name added here.
TEST(ParseOptions, EveryAcceptedNameTakesAValue) {
    for (char const* name : {"--width", "--height", "--fps", "--hdist", "--model", "--split", "--output", "--video",
                             "--video_right", "--webcam", "--webcam_right", "--gstreamer", "--rtmp", "--codec",
                             "--port", "--calib_left", "--calib_right", "--select"}) {
        // A new stream for each name, so that a message caused by one option is not also counted
        // against those after it.
        std::ostringstream errors;
        EXPECT_EQ(cli::parseOptions({name, "v"}, errors), OptionTable({{name, "v"}})) << name;
        EXPECT_EQ(errors.str(), "") << name;
    }
}

// ---------------------------------------------------------------------------------------------
// Settings

struct SettingsCase {
    // Becomes the last part of the test's name through the function at the end of the
    // instantiation. GoogleTest needs such names to be unique within the suite and made of letters
    // and digits, without blanks or hyphens.
    char const* name;
    OptionTable options;
    cli::Settings expected;
    // The exact warnings in the order they are written. Empty means that the value is taken, or
    // replaced, without a word.
    std::string messages;
};

// Starts from default settings and applies one change, so a case states just the fields in which
// it differs and the others are still compared, against the defaults. The parameter is a plain
// function pointer, to which a lambda converts only if it captures nothing.
cli::Settings settingsWith(void (*change)(cli::Settings&)) {
    cli::Settings settings;
    change(settings);
    return settings;
}

class ResolveSettings : public ::testing::TestWithParam<SettingsCase> {};

// Compares the fields one at a time, so a failure says which setting is off. A field added to
// Settings is not covered until it gets its own line here.
TEST_P(ResolveSettings, ValuesAndWarnings) {
    SettingsCase const& c = GetParam();
    std::ostringstream errors;
    const std::optional<cli::Settings> settings = cli::resolveSettings(c.options, errors);
    // Stops the test if the options were refused, since reading through an empty optional below
    // would be undefined behaviour. The error text is added to the failure to show why. Refused
    // options have a separate test, FrameRateZeroOrBelowIsRefused.
    ASSERT_TRUE(settings.has_value()) << errors.str();
    EXPECT_EQ(settings->width, c.expected.width);
    EXPECT_EQ(settings->height, c.expected.height);
    EXPECT_EQ(settings->fps, c.expected.fps);
    EXPECT_EQ(settings->hdist, c.expected.hdist);  // exactly: single precision, divided by 10
    EXPECT_EQ(settings->model, c.expected.model);
    EXPECT_EQ(settings->output, c.expected.output);
    EXPECT_EQ(settings->framePeriodMicroseconds, c.expected.framePeriodMicroseconds);
    EXPECT_EQ(settings->split, c.expected.split);
    EXPECT_EQ(errors.str(), c.messages);
}

// The fallback for an unknown model is 'classic', which is not the model used when the option is
// absent: that one is 'rational'. The match is exact, so 'Full' with a capital is unknown.
const std::string FULL_UNKNOWN = "'Full' is an unknown model. Set to 'classic' by default.\n";
// As with the model, an unknown value does not stop the tool: it gets 'vertical', so the input is
// split even though the word was not understood. Without the option there is no split at all.
const std::string DIAGONAL_UNKNOWN =
    "'diagonal' is an unknown value for the '--split' option. Set to 'vertical' by default.\n";

INSTANTIATE_TEST_SUITE_P(
    CommandLine, ResolveSettings,
    ::testing::Values(
        SettingsCase{"Defaults",
                     {},
                     settingsWith([](cli::Settings& s) {
                         // Writes the default values out once instead of trusting a
                         // default-constructed Settings, which the other cases start from. If a
                         // default changes in the tool, this case fails first and names the field.
                         s.width = 640;
                         s.height = 480;
                         s.fps = 60;
                         s.hdist = 0.19f;
                         s.model = Calibrator::MODEL_RATIONAL;
                         // The period is one million microseconds divided by the frame rate in
                         // whole numbers, with the remainder dropped: 1000000 / 60 is 16666.67 and
                         // becomes 16666. Cases that change the rate have to state the matching
                         // period as well.
                         s.framePeriodMicroseconds = 16666;
                     }),
                     ""},
        SettingsCase{"HdistTakenInTenths",
                     {{"--hdist", "0.18"}},
                     settingsWith([](cli::Settings& s) { s.hdist = 0.18f / 10.0f; }),
                     ""},
        SettingsCase{
            "HdistNoNumberIsZero", {{"--hdist", "abc"}}, settingsWith([](cli::Settings& s) { s.hdist = 0.0f; }), ""},
        SettingsCase{"SizesFromLeadingDigits",
                     {{"--width", "1280x"}, {"--height", " 720"}, {"--fps", "30fps"}},
                     settingsWith([](cli::Settings& s) {
                         // Reading stops at the first character that is no digit, so '1280x' gives
                         // 1280 and '30fps' gives 30. Blanks in front are skipped, so ' 720' gives
                         // 720. No warning is written for the ignored part.
                         s.width = 1280;
                         s.height = 720;
                         s.fps = 30;
                         // 1000000 / 30 is 33333.33, cut to 33333.
                         s.framePeriodMicroseconds = 33333;
                     }),
                     ""},
        SettingsCase{"IntegersInBaseTen",
                     {{"--width", "0640"}, {"--height", "0x1e0"}, {"--fps", "010"}},
                     settingsWith([](cli::Settings& s) {
                         // In base ten '0x1e0' ends at the 'x' and gives 0, where detection of the
                         // base would give 480, which is the default and would go unnoticed. '010'
                         // is 10 and not 8, with a period of 1000000 / 10. The width is not set
                         // here because '0640' is 640, the default.
                         s.height = 0;
                         s.fps = 10;
                         s.framePeriodMicroseconds = 100000;
                     }),
                     ""},
        SettingsCase{"WidthNoNumberIsZeroSilently",
                     {{"--width", "abc"}},
                     settingsWith([](cli::Settings& s) { s.width = 0; }),
                     ""},
        // Junk sizes are taken as strtol reads them; the loop refuses a size that is
        // not positive at its first frame.
        SettingsCase{"EmptySizeIsZero",
                     {{"--width", ""}, {"--height", ""}},
                     settingsWith([](cli::Settings& s) {
                         // An empty word holds no digits and reads as 0, like 'abc' above. It does
                         // not bring back the default of 640 or 480: those apply when the option
                         // is absent.
                         s.width = 0;
                         s.height = 0;
                     }),
                     ""},
        SettingsCase{"NegativeSizesKept",
                     {{"--width", "-640"}, {"--height", "-1"}},
                     settingsWith([](cli::Settings& s) {
                         s.width = -640;
                         s.height = -1;
                     }),
                     ""},
        SettingsCase{"OverflowHeldAtTheEndsOfInt",
                     {{"--width", "99999999999"}, {"--height", "-99999999999999999999999"}, {"--fps", "4294967297"}},
                     settingsWith([](cli::Settings& s) {
                         // The three values leave the range of int in different ways. 99999999999
                         // fits a 64-bit long but not an int, the long negative number does not
                         // fit 64 bits either, and 4294967297 is 2 to the power of 32 plus 1,
                         // which would turn into 1 if the upper bits were just cut off. Each has
                         // to end at the nearest limit.
                         s.width = INT_MAX;
                         s.height = INT_MIN;
                         s.fps = INT_MAX;
                         // 1000000 / 2147483647 is below one and becomes 0 in whole numbers.
                         s.framePeriodMicroseconds = 0;
                     }),
                     ""},
        SettingsCase{"HdistFromLeadingNumber",
                     {{"--hdist", "0.2m"}},
                     settingsWith([](cli::Settings& s) { s.hdist = 0.2f / 10.0f; }),
                     ""},
        SettingsCase{"EmptyModelIsUnknown",
                     {{"--model", ""}},
                     settingsWith([](cli::Settings& s) { s.model = Calibrator::MODEL_CLASSIC; }),
                     "'' is an unknown model. Set to 'classic' by default.\n"},
        SettingsCase{"FrameRateOneIsTheLeast",
                     {{"--fps", "1"}},
                     settingsWith(
                         [](cli::Settings& s) {
                             // The lowest rate that is accepted, with the longest period, one full
                             // second. The refused values next to it are 0 and below.
                             s.fps = 1;
                             s.framePeriodMicroseconds = 1000000;
                         }),
                     ""},
        SettingsCase{"FrameRateAboveAMillionGivesPeriodZero",
                     {{"--fps", "2000000"}},
                     settingsWith([](cli::Settings& s) {
                         // With more than a million frames per second the division gives 0. Such a
                         // rate is accepted without a warning, so code that uses the period has to
                         // cope with 0.
                         s.fps = 2000000;
                         s.framePeriodMicroseconds = 0;
                     }),
                     ""},
        SettingsCase{"ModelClassic",
                     {{"--model", "classic"}},
                     settingsWith([](cli::Settings& s) { s.model = Calibrator::MODEL_CLASSIC; }),
                     ""},
        SettingsCase{"ModelFull",
                     {{"--model", "full"}},
                     settingsWith([](cli::Settings& s) { s.model = Calibrator::MODEL_FULL; }),
                     ""},
        SettingsCase{"ModelRational", {{"--model", "rational"}}, cli::Settings{}, ""},
        SettingsCase{"ModelNamesAreCaseSensitive",
                     {{"--model", "Full"}},
                     settingsWith([](cli::Settings& s) { s.model = Calibrator::MODEL_CLASSIC; }),
                     FULL_UNKNOWN},
        SettingsCase{"OutputTakenAsGiven",
                     {{"--output", "--width"}},
                     settingsWith([](cli::Settings& s) { s.output = "--width"; }),
                     ""},
        SettingsCase{"SplitHorizontal",
                     {{"--split", "horizontal"}},
                     settingsWith([](cli::Settings& s) { s.split = SplitMode::Horizontal; }),
                     ""},
        SettingsCase{"SplitVertical",
                     {{"--split", "vertical"}},
                     settingsWith([](cli::Settings& s) { s.split = SplitMode::Vertical; }),
                     ""},
        SettingsCase{"SplitUnknownIsVertical",
                     {{"--split", "diagonal"}},
                     settingsWith([](cli::Settings& s) { s.split = SplitMode::Vertical; }),
                     DIAGONAL_UNKNOWN},
        SettingsCase{"WarningsModelBeforeSplit",
                     {{"--split", "diagonal"}, {"--model", "Full"}},
                     settingsWith([](cli::Settings& s) {
                         // The options name the split before the model, yet the model's warning is
                         // expected first. The order of the messages is fixed by the steps of
                         // resolveSettings and not by the order in which the options were given.
                         s.split = SplitMode::Vertical;
                         s.model = Calibrator::MODEL_CLASSIC;
                     }),
                     FULL_UNKNOWN + DIAGONAL_UNKNOWN}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

// A frame rate that cannot divide the second is refused after the model warning, before the split one.
TEST(ResolveSettings, FrameRateZeroOrBelowIsRefused) {
    // Each of these ends at zero or below when read as a whole number in base ten. '0.5' stops at
    // the point and '0x10' at the 'x', both after a 0; 'abc', an empty word, a blank and '+-3'
    // hold no number at all; '-99999999999' is held at the lowest int. They must be refused before
    // the period is worked out, which would divide by zero.
    for (char const* fps : {"0", "-5", "abc", "0.5", "", " ", "-99999999999", "+-3", "0x10"}) {
        std::ostringstream errors;
        // The model and the split are both unknown on purpose. The expected text holds the model's
        // warning and then the error, and nothing about the split 'x', which shows where in the
        // sequence the rate is checked. The error quotes the value as typed and not the number
        // read from it.
        EXPECT_FALSE(cli::resolveSettings({{"--fps", fps}, {"--model", "Full"}, {"--split", "x"}}, errors)) << fps;
        EXPECT_EQ(errors.str(),
                  FULL_UNKNOWN + "ERROR: The frame rate must be a positive whole number of frames per second, not '" +
                      fps + "'.\n");
    }
}

// ---------------------------------------------------------------------------------------------
// Sources

const std::string H264_TAIL = " ! gdpdepay !  rtph264depay ! avdec_h264 ! videoconvert ! appsink sync=false";
// This tail and the one for H.264 hold what follows the port number in the pipeline. They are
// compared character by character, so the double blanks in them are part of the expected text and
// must not be tidied on one side alone.
const std::string MJPEG_TAIL =
    " ! multipartdemux ! image/jpeg, framerate=30/1  ! jpegparse ! jpegdec ! videoconvert  ! appsink sync=false";

// One set of options with the plan expected from it. The cases fill the fields by position, so the
// three flags in a row are live, stereoInput and opensRight, in that order; a field put between
// them would shift the meaning of each case.
struct PlanCase {
    char const* name;
    OptionTable options;
    // Passed to planSources separately, as a value already resolved from '--split', because a
    // split decides whether a right source is used.
    SplitMode split;
    SourceKind kind;
    // True for the pipelines and webcams, false for a video file and when there is no source.
    bool live;
    // Whether the input holds two views. That is so with a second source of the same kind or with
    // a split, where both views come out of one stream; opensRight tells the two apart.
    bool stereoInput;
    bool opensRight;
    cli::CaptureTarget left;
    cli::CaptureTarget right;
    // Just whether a reason for refusal is set. The wording of the reasons is checked in the
    // SourceProblem tests.
    bool refused;
};

class PlanSources : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanSources, KindTargetsAndStereoInput) {
    PlanCase const& c = GetParam();
    const cli::SourcePlan plan = cli::planSources(c.options, c.split);
    EXPECT_EQ(plan.kind, c.kind);
    EXPECT_EQ(plan.live, c.live);
    EXPECT_EQ(plan.stereoInput, c.stereoInput);
    EXPECT_EQ(plan.opensRight, c.opensRight);
    EXPECT_EQ(plan.left.index, c.left.index);
    EXPECT_EQ(plan.left.location, c.left.location);
    EXPECT_EQ(plan.left.apiPreference, c.left.apiPreference);
    // The right target has a meaning only if it is going to be opened, so the empty one that the
    // other cases carry is not compared.
    if (c.opensRight) {
        EXPECT_EQ(plan.right.index, c.right.index);
        EXPECT_EQ(plan.right.location, c.right.location);
    }
    // Prints the reason on a failure, which is what one needs to see when a plan is refused
    // unexpectedly.
    EXPECT_EQ(!plan.refusal.empty(), c.refused) << plan.refusal;
}

// Holds one option of each source kind. The cases take away the strongest one at a time, which
// shows the order of precedence: GStreamer, then RTMP, then the webcam, then the video file.
const OptionTable ALL_SOURCES = {
    {"--gstreamer", "10.0.0.2"}, {"--rtmp", "rtmp://10.0.0.3/live/s"}, {"--webcam", "1"}, {"--video", "v.avi"}};

// The target of a device: its index counts and the location stays empty.
cli::CaptureTarget webcam(int index) { return {index, "", cv::CAP_ANY}; }

// The target of a file or pipeline: the location counts and the index stays 0. OpenCV's own choice
// of back end is the default here, and the RTMP case passes the GStreamer back end explicitly.
cli::CaptureTarget at(std::string const& location, int apiPreference = cv::CAP_ANY) {
    return {0, location, apiPreference};
}

// Takes the table by value, so the erasing happens in a copy and the shared ALL_SOURCES stays
// whole for the other cases. A name that is not in the table is passed over.
OptionTable without(OptionTable options, std::initializer_list<char const*> names) {
    for (char const* name : names) options.erase(name);
    return options;
}

// A split takes precedence over a second source: with both given the input is stereo, but no right
// capture is planned. A refused plan still reports its kind and whether it is live, while its left
// target stays empty, so no pipeline text exists that was built from a refused value. A right
// source without its left one does not count as a source.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, PlanSources,
    ::testing::Values(PlanCase{"Nothing", {}, SplitMode::None, SourceKind::None, false, false, false, {}, {}, false},
                      PlanCase{"GStreamerWinsOverAll",
                               ALL_SOURCES,
                               SplitMode::None,
                               SourceKind::GStreamer,
                               true,
                               false,
                               false,
                               at("tcpclientsrc host=10.0.0.2 port=5000" + H264_TAIL),
                               {},
                               false},
                      PlanCase{
                          "RtmpWinsOverWebcamAndVideo",
                          without(ALL_SOURCES, {"--gstreamer"}),
                          SplitMode::None,
                          SourceKind::Rtmp,
                          true,
                          false,
                          false,
                          at("rtmpsrc location=rtmp://10.0.0.3/live/s ! decodebin ! videoconvert ! appsink sync=false",
                             cv::CAP_GSTREAMER),
                          {},
                          false},
                      PlanCase{"WebcamWinsOverVideo",
                               without(ALL_SOURCES, {"--gstreamer", "--rtmp"}),
                               SplitMode::None,
                               SourceKind::Webcam,
                               true,
                               false,
                               false,
                               webcam(1),
                               {},
                               false},
                      PlanCase{"Video",
                               {{"--video", "v.avi"}},
                               SplitMode::None,
                               SourceKind::Video,
                               false,
                               false,
                               false,
                               at("v.avi"),
                               {},
                               false},
                      PlanCase{"GStreamerPortAndMjpeg",
                               {{"--gstreamer", "cam.local"}, {"--port", "6000"}, {"--codec", "mjpeg"}},
                               SplitMode::None,
                               SourceKind::GStreamer,
                               true,
                               false,
                               false,
                               at("tcpclientsrc host=cam.local port=6000" + MJPEG_TAIL),
                               {},
                               false},
                      PlanCase{"GStreamerH264Named",
                               {{"--gstreamer", "127.0.0.1"}, {"--codec", "h264"}},
                               SplitMode::None,
                               SourceKind::GStreamer,
                               true,
                               false,
                               false,
                               at("tcpclientsrc host=127.0.0.1 port=5000" + H264_TAIL),
                               {},
                               false},
                      PlanCase{"GStreamerSplitIsStereo",
                               {{"--gstreamer", "127.0.0.1"}},
                               SplitMode::Vertical,
                               SourceKind::GStreamer,
                               true,
                               true,
                               false,
                               at("tcpclientsrc host=127.0.0.1 port=5000" + H264_TAIL),
                               {},
                               false},
                      // The right source belongs to the kind that won.
                      PlanCase{"GStreamerIgnoresRightWebcam",
                               {{"--gstreamer", "127.0.0.1"}, {"--webcam_right", "2"}},
                               SplitMode::None,
                               SourceKind::GStreamer,
                               true,
                               false,
                               false,
                               at("tcpclientsrc host=127.0.0.1 port=5000" + H264_TAIL),
                               {},
                               false},
                      PlanCase{"TwoWebcams",
                               {{"--webcam", "1"}, {"--webcam_right", "2"}},
                               SplitMode::None,
                               SourceKind::Webcam,
                               true,
                               true,
                               true,
                               webcam(1),
                               webcam(2),
                               false},
                      PlanCase{"SplitIgnoresRightWebcam",
                               {{"--webcam", "0"}, {"--webcam_right", "1"}},
                               SplitMode::Horizontal,
                               SourceKind::Webcam,
                               true,
                               true,
                               false,
                               webcam(0),
                               {},
                               false},
                      PlanCase{"TwoVideos",
                               {{"--video", "l.avi"}, {"--video_right", "r.avi"}},
                               SplitMode::None,
                               SourceKind::Video,
                               false,
                               true,
                               true,
                               at("l.avi"),
                               at("r.avi"),
                               false},
                      PlanCase{"SplitIgnoresRightVideo",
                               {{"--video", "l.avi"}, {"--video_right", "r.avi"}},
                               SplitMode::Vertical,
                               SourceKind::Video,
                               false,
                               true,
                               false,
                               at("l.avi"),
                               {},
                               false},
                      PlanCase{"RightVideoWithoutLeftIsNoSource",
                               {{"--video_right", "r.avi"}},
                               SplitMode::None,
                               SourceKind::None,
                               false,
                               false,
                               false,
                               {},
                               {},
                               false},
                      PlanCase{"WebcamIndexNoNumberIsZero",
                               {{"--webcam", "front"}},
                               SplitMode::None,
                               SourceKind::Webcam,
                               true,
                               false,
                               false,
                               webcam(0),
                               {},
                               false},
                      // Refused: the pipeline would be built from values that change its elements.
                      PlanCase{"UnknownCodec",
                               {{"--gstreamer", "127.0.0.1"}, {"--codec", "vp8"}},
                               SplitMode::None,
                               SourceKind::GStreamer,
                               true,
                               false,
                               false,
                               {},
                               {},
                               true},
                      PlanCase{"HostWithElement",
                               {{"--gstreamer", "127.0.0.1 ! fakesrc"}},
                               SplitMode::None,
                               SourceKind::GStreamer,
                               true,
                               false,
                               false,
                               {},
                               {},
                               true},
                      PlanCase{"HostWithProperty",
                               {{"--gstreamer", "h num-buffers=1"}},
                               SplitMode::None,
                               SourceKind::GStreamer,
                               true,
                               false,
                               false,
                               {},
                               {},
                               true},
                      PlanCase{"EmptyHost",
                               {{"--gstreamer", ""}},
                               SplitMode::None,
                               SourceKind::GStreamer,
                               true,
                               false,
                               false,
                               {},
                               {},
                               true},
                      PlanCase{"PortNotNumeric",
                               {{"--gstreamer", "127.0.0.1"}, {"--port", "5000 ! fakesrc"}},
                               SplitMode::None,
                               SourceKind::GStreamer,
                               true,
                               false,
                               false,
                               {},
                               {},
                               true},
                      PlanCase{"PortOutOfRange",
                               {{"--gstreamer", "127.0.0.1"}, {"--port", "70000"}},
                               SplitMode::None,
                               SourceKind::GStreamer,
                               true,
                               false,
                               false,
                               {},
                               {},
                               true},
                      PlanCase{"RtmpLocationWithBlank",
                               {{"--rtmp", "rtmp://h/a/s fakesrc"}},
                               SplitMode::None,
                               SourceKind::Rtmp,
                               true,
                               false,
                               false,
                               {},
                               {},
                               true},
                      PlanCase{"RtmpLocationWithElement",
                               {{"--rtmp", "rtmp://h/a/s!fakesrc"}},
                               SplitMode::None,
                               SourceKind::Rtmp,
                               true,
                               false,
                               false,
                               {},
                               {},
                               true}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

// The check of the host must let through dots, hyphens and the colons of IPv6 addresses, next to
// refusing blanks and '!'. The host goes into the pipeline unchanged, without brackets around an
// IPv6 address.
TEST(PlanSources, HostNamesAndAddressesAccepted) {
    for (char const* host : {"127.0.0.1", "localhost", "cam-2.example.org", "::1", "fe80::1"}) {
        const cli::SourcePlan plan = cli::planSources({{"--gstreamer", host}}, SplitMode::None);
        EXPECT_EQ(plan.refusal, "") << host;
        EXPECT_EQ(plan.left.location, std::string("tcpclientsrc host=") + host + " port=5000" + H264_TAIL);
    }
}

// GStreamer would read a port with leading zeros as octal ("010" as 8) or refuse it ("08"): the
// pipeline gets the plain decimal number. The ends of the range are taken, with any number of
// leading zeros (the steps past them are refused in SourceProblem.RefusedPipelineValuesNamed).
TEST(PlanSources, PortWithLeadingZerosIsDecimal) {
    // The first entry names the pair type, from which the compiler deduces the type of the list;
    // the bare braces after it are then converted to it. '065535' and '0000000001' have more than
    // five characters, so a check by length instead of by value would refuse them.
    for (auto const& [given, pipelinePort] : {std::pair{"010", "10"},
                                              {"08", "8"},
                                              {"05000", "5000"},
                                              {"1", "1"},
                                              {"65535", "65535"},
                                              {"065535", "65535"},
                                              {"0000000001", "1"}}) {
        const cli::SourcePlan plan =
            cli::planSources({{"--gstreamer", "127.0.0.1"}, {"--port", given}}, SplitMode::None);
        EXPECT_EQ(plan.refusal, "") << given;
        EXPECT_EQ(plan.left.location, std::string("tcpclientsrc host=127.0.0.1 port=") + pipelinePort + H264_TAIL);
    }
}

// Each source kind opens its captures with the calls it needs, recorded in place of OpenCV's: a
// webcam by index with the frame size and rate asked for; a video file with OpenCV's choice of
// back end, rewound to its first frame; the TCP pipeline with OpenCV's choice; the RTMP pipeline
// with the GStreamer back end (which OpenCV would not choose for it otherwise). A second source
// opens the right capture in the same way; a refused plan opens nothing.
struct OpeningCase {
    // Used as the name of the test, with the same demands on it as in the other case tables.
    char const* name;
    OptionTable options;
    SplitMode split;
    // The calls expected on the captures in order, each as one line of text, such as 'left set 3
    // 1280' for property 3 of the left capture. An empty list means that nothing may be opened or
    // set.
    std::vector<std::string> calls;
};

class OpenSources : public ::testing::TestWithParam<OpeningCase> {};

// Runs the planning and the opening together but replaces the three capture calls by ones that
// write down their arguments. No camera, file or network is needed, and the order of the calls can
// be compared as well as their values.
TEST_P(OpenSources, EachKindAsksForItsBackEndAndProperties) {
    OpeningCase const& c = GetParam();
    const cli::SourcePlan plan = cli::planSources(c.options, c.split);
    cli::Settings settings;
    // These values differ from the defaults of 640, 480 and 60, so a call that used default
    // settings instead of the ones passed in would show up in the record.
    settings.width = 1280;
    settings.height = 720;
    settings.fps = 30;
    cli::Captures captures;
    std::vector<std::string> calls;
    // Tells the captures apart by address, since a closed capture has nothing else to be known by.
    // 'other' would appear if a copy or a temporary were handed to the call instead of a member of
    // captures.
    auto const side = [&captures](cv::VideoCapture const& capture) {
        return &capture == &captures.left ? "left" : &capture == &captures.right ? "right" : "other";
    };
    // The functions below hold references to the local variables of this test. That works because
    // the recorder is used just within the test body, while calls and side still exist.
    cli::CaptureCalls recorder;
    recorder.openDevice = [&](cv::VideoCapture& capture, int index) {
        calls.push_back(std::string(side(capture)) + " open device " + std::to_string(index));
    };
    recorder.openLocation = [&](cv::VideoCapture& capture, std::string const& location, int apiPreference) {
        calls.push_back(std::string(side(capture)) + " open '" + location + "' back end " +
                        std::to_string(apiPreference));
    };
    recorder.set = [&](cv::VideoCapture& capture, int property, double value) {
        // The value arrives as a double. Without the cast, to_string would write 1280 as
        // '1280.000000' and the expected lines would be harder to read.
        calls.push_back(std::string(side(capture)) + " set " + std::to_string(property) + " " +
                        std::to_string(static_cast<int>(value)));
    };
    cli::openSources(plan, settings, captures, recorder);
    EXPECT_EQ(calls, c.calls);
    // Both captures must still be closed, because the recording calls open nothing. An open one
    // would mean that openSources had gone around the calls it was given. The properties are set
    // all the same in this run, so setting them does not depend on the capture having opened.
    EXPECT_FALSE(captures.left.isOpened());
    EXPECT_FALSE(captures.right.isOpened());
}

// The endings for the back end are made from OpenCV's constants, so the expected text follows
// their values instead of repeating numbers.
const std::string ANY = " back end " + std::to_string(cv::CAP_ANY);
const std::string GSTREAMER = " back end " + std::to_string(cv::CAP_GSTREAMER);
// CAP_PROP_FRAME_WIDTH 3, CAP_PROP_FRAME_HEIGHT 4, CAP_PROP_FPS 5 with the settings; CAP_PROP_POS_FRAMES 1.
const std::vector<std::string> LEFT_WEBCAM_1 = {"left open device 1", "left set 3 1280", "left set 4 720",
                                                "left set 5 30"};

// The left source is opened and given its properties before the right one is touched. Size and
// rate are set on webcams, the position on video files, and nothing on the pipelines. The split
// cases name two webcams or one stream and still open the left capture alone.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, OpenSources,
    ::testing::Values(
        OpeningCase{"Webcam", {{"--webcam", "1"}}, SplitMode::None, LEFT_WEBCAM_1},
        OpeningCase{"TwoWebcams",
                    {{"--webcam", "1"}, {"--webcam_right", "2"}},
                    SplitMode::None,
                    {"left open device 1", "left set 3 1280", "left set 4 720", "left set 5 30", "right open device 2",
                     "right set 3 1280", "right set 4 720", "right set 5 30"}},
        OpeningCase{
            "SplitWebcamOpensOne", {{"--webcam", "1"}, {"--webcam_right", "2"}}, SplitMode::Vertical, LEFT_WEBCAM_1},
        OpeningCase{"Video", {{"--video", "v.avi"}}, SplitMode::None, {"left open 'v.avi'" + ANY, "left set 1 0"}},
        OpeningCase{"TwoVideos",
                    {{"--video", "l.avi"}, {"--video_right", "r.avi"}},
                    SplitMode::None,
                    {"left open 'l.avi'" + ANY, "left set 1 0", "right open 'r.avi'" + ANY, "right set 1 0"}},
        OpeningCase{"GStreamer",
                    {{"--gstreamer", "10.0.0.2"}, {"--webcam_right", "2"}},
                    SplitMode::None,
                    {"left open 'tcpclientsrc host=10.0.0.2 port=5000" + H264_TAIL + "'" + ANY}},
        OpeningCase{"Rtmp",
                    {{"--rtmp", "rtmp://10.0.0.3/live/s"}},
                    SplitMode::None,
                    {"left open 'rtmpsrc location=rtmp://10.0.0.3/live/s ! decodebin ! videoconvert ! appsink "
                     "sync=false'" +
                     GSTREAMER}},
        OpeningCase{"RtmpSplit",
                    {{"--rtmp", "rtmp://10.0.0.3/live/s"}},
                    SplitMode::Horizontal,
                    {"left open 'rtmpsrc location=rtmp://10.0.0.3/live/s ! decodebin ! videoconvert ! appsink "
                     "sync=false'" +
                     GSTREAMER}},
        OpeningCase{"RefusedRtmpOpensNothing", {{"--rtmp", "rtmp://h/a b"}}, SplitMode::None, {}},
        OpeningCase{"RefusedPortOpensNothing", {{"--gstreamer", "10.0.0.2"}, {"--port", "0"}}, SplitMode::None, {}},
        OpeningCase{"NoSourceOpensNothing", {}, SplitMode::None, {}}),
    [](const ::testing::TestParamInfo<OpeningCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Selection and calibration files

struct SelectionCase {
    char const* name;
    OptionTable options;
    // Stated directly instead of coming from a plan, so these cases depend on neither planSources
    // nor a real source.
    bool stereoInput;
    std::optional<SelectedCamera> camera;  // nothing: refused
    std::string messages;
    // Compared only when a selection is returned; in refused cases the value just fills the field.
    int mode;
};

class ResolveSelection : public ::testing::TestWithParam<SelectionCase> {};

// Checks the messages first, so that they are compared for refused and accepted cases alike, and
// then follows an accepted selection on into calibrationMode, which turns it into the kind of
// calibration.
TEST_P(ResolveSelection, CameraFilesAndMode) {
    SelectionCase const& c = GetParam();
    std::ostringstream errors;
    const std::optional<cli::Selection> selection = cli::resolveSelection(c.options, c.stereoInput, errors);
    EXPECT_EQ(errors.str(), c.messages);
    // Once this holds, both sides have a value or neither has. The return below ends the refused
    // cases, and after it both optionals can be read without a further check.
    ASSERT_EQ(selection.has_value(), c.camera.has_value());
    if (!selection) return;
    EXPECT_EQ(selection->camera, *c.camera);
    // Two views with no camera selected give a stereo calibration. One view, or one camera picked
    // from two, gives a monocular one.
    EXPECT_EQ(cli::calibrationMode(c.stereoInput, selection->camera), c.mode);
    // An option that was not given has to come out as an empty file name. The files are passed on
    // whether or not the mode uses them: the case SingleSourceKeepsFiles is monocular and still
    // expects 'l.json'.
    auto const value = [&](char const* name) { return c.options.count(name) ? c.options.at(name) : ""; };
    EXPECT_EQ(selection->calibLeft, value("--calib_left"));
    EXPECT_EQ(selection->calibRight, value("--calib_right"));
}

const std::string SELECT_NOT_STEREO = "ERROR: Select option cannot be applied for non-stereo input.\n";
// The left file is looked for first. With both missing this is the one message written, and the
// right file is named only once the left one is given.
const std::string NO_LEFT_FILE = "ERROR: In the stereo case, left camera calibration file has to be provided.\n";
const std::string NO_RIGHT_FILE = "ERROR: In the stereo case, right camera calibration file has to be provided.\n";
// Held as plain int, the type of the mode fields in the case tables here and below.
constexpr int MONO = Calibrator::MONOCULAR;
constexpr int STEREO = Calibrator::STEREO;

// The calibration files are required just for a stereo calibration; with '--select' one camera is
// calibrated alone and needs none. An unknown camera name falls back to the left one with a
// warning, but selecting on a single view is refused, even with a valid name.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, ResolveSelection,
    ::testing::Values(
        SelectionCase{"SingleSource", {}, false, SelectedCamera::None, "", MONO},
        SelectionCase{"SingleSourceKeepsFiles", {{"--calib_left", "l.json"}}, false, SelectedCamera::None, "", MONO},
        SelectionCase{"SelectNeedsStereo", {{"--select", "left"}}, false, std::nullopt, SELECT_NOT_STEREO, MONO},
        SelectionCase{"SelectLeft", {{"--select", "left"}}, true, SelectedCamera::Left, "", MONO},
        SelectionCase{"SelectRightNeedsNoFiles", {{"--select", "right"}}, true, SelectedCamera::Right, "", MONO},
        SelectionCase{"SelectUnknownIsLeft",
                      {{"--select", "middle"}},
                      true,
                      SelectedCamera::Left,
                      "'middle' is an unknown value for the '--select' option. Set to 'left' by default.\n",
                      MONO},
        SelectionCase{"StereoWithoutFiles", {}, true, std::nullopt, NO_LEFT_FILE, STEREO},
        SelectionCase{
            "StereoWithoutRightFile", {{"--calib_left", "l.json"}}, true, std::nullopt, NO_RIGHT_FILE, STEREO},
        SelectionCase{"StereoWithoutLeftFile", {{"--calib_right", "r.json"}}, true, std::nullopt, NO_LEFT_FILE, STEREO},
        SelectionCase{"Stereo",
                      {{"--calib_left", "l.json"}, {"--calib_right", "r.json"}},
                      true,
                      SelectedCamera::None,
                      "",
                      STEREO}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// What the loop makes of its settings: the key wait that paces it, the calibration announcement

TEST(LoopSettings, KeyWaitOfEachSourceAndForm) {
    struct Case {
        bool live;
        int mode;
        int milliseconds;
    };
    // A live source waits 1 ms in either form. The form makes a difference for a file, with 42 ms
    // for one camera and 20 ms for two.
    for (Case const& c : {Case{true, MONO, 1}, Case{true, STEREO, 1}, Case{false, MONO, 42}, Case{false, STEREO, 20}}) {
        cli::LoopSettings settings;
        settings.live = c.live;
        settings.mode = c.mode;
        EXPECT_EQ(cli::keyWaitMilliseconds(settings), c.milliseconds) << "live " << c.live << ", mode " << c.mode;
    }
}

TEST(LoopSettings, AnnouncementOfEachFormAndModel) {
    struct Case {
        int mode;
        int model;
        char const* text;
    };
    // Covers both forms with each of the three models, six texts in all. A model added to the
    // calibrator needs one more row per form.
    const Case cases[] = {
        {MONO, Calibrator::MODEL_CLASSIC, "Computing monocular calibration, model 'classic'. This may take a while..."},
        {MONO, Calibrator::MODEL_RATIONAL,
         "Computing monocular calibration, model 'rational'. This may take a while..."},
        {MONO, Calibrator::MODEL_FULL, "Computing monocular calibration, model 'full'. This may take a while..."},
        {STEREO, Calibrator::MODEL_CLASSIC, "Computing stereo calibration, model 'classic'. This may take a while..."},
        {STEREO, Calibrator::MODEL_RATIONAL,
         "Computing stereo calibration, model 'rational'. This may take a while..."},
        {STEREO, Calibrator::MODEL_FULL, "Computing stereo calibration, model 'full'. This may take a while..."},
    };
    for (Case const& c : cases) EXPECT_EQ(cli::announcement(c.mode, c.model), c.text);
}

// ---------------------------------------------------------------------------------------------
// Sources that give no frames, with real captures

class SourceProblem : public ::testing::Test {
protected:
    // Runs once before the first test of this suite, so the video is written a single time and
    // shared. The process number in the folder's name keeps test processes that run side by side
    // from writing to, or deleting, each other's files.
    static void SetUpTestSuite() {
        directory = std::filesystem::temp_directory_path() / ("CommandLineTest-" + std::to_string(getpid()));
        std::filesystem::create_directories(directory);
        video = (directory / "pose.avi").string();
        // Two frames are enough, since these tests ask whether a file opens and do not play it
        // through.
        testsupport::writeVideo(video, {testsupport::webcamFrame(0), testsupport::webcamFrame(1)});
    }
    // Removes the folder with everything in it, including the text file and the empty file that
    // one of the tests adds.
    static void TearDownTestSuite() { std::filesystem::remove_all(directory); }

    // Goes through planning, opening and checking in that order, with real captures and no split.
    // A plan refused in the first step opens nothing in the second, and its reason comes back from
    // the third. An empty result means that the sources can be read.
    static std::optional<std::string> problemWith(OptionTable const& options, SelectedCamera camera) {
        const cli::SourcePlan plan = cli::planSources(options, SplitMode::None);
        cli::Captures captures;
        // No replacement for the capture calls is passed here, unlike in OpenSources, so OpenCV
        // really tries to open what the plan names.
        cli::openSources(plan, cli::Settings{}, captures);
        return cli::sourceProblem(plan, camera, captures);
    }

    // Static because GoogleTest makes a new fixture object for each test, while the folder and the
    // video belong to the whole suite.
    static std::filesystem::path directory;
    static std::string video;
};

std::filesystem::path SourceProblem::directory;
std::string SourceProblem::video;

TEST_F(SourceProblem, NoneForAVideoThatOpens) {
    EXPECT_EQ(problemWith({{"--video", video}}, SelectedCamera::None), std::nullopt);
    // The same file serves as left and right. Each capture opens it on its own, so the two do not
    // get in each other's way.
    EXPECT_EQ(problemWith({{"--video", video}, {"--video_right", video}}, SelectedCamera::None), std::nullopt);
}

// Without this case the loop would be entered with nothing to read. The message lists the four
// options that name a source; '--video_right' or '--webcam_right' alone would not do.
TEST_F(SourceProblem, NoSourceOption) {
    EXPECT_EQ(problemWith({}, SelectedCamera::None),
              "ERROR: No video source given. Please use '--webcam', '--video', '--gstreamer' or '--rtmp' (see "
              "'--help').");
}

TEST_F(SourceProblem, UnknownCodecNamed) {
    // Nothing has to listen at the address: the codec is refused in the plan, before any
    // connection is tried.
    EXPECT_EQ(problemWith({{"--gstreamer", "127.0.0.1"}, {"--codec", "vp8"}}, SelectedCamera::None),
              "ERROR: 'vp8' is an unknown codec. Available codecs are 'h264' and 'mjpeg'.");
}

TEST_F(SourceProblem, RefusedPipelineValuesNamed) {
    EXPECT_EQ(problemWith({{"--gstreamer", "a!b"}}, SelectedCamera::None),
              "ERROR: 'a!b' is not a host name or address for the '--gstreamer' option.");
    EXPECT_EQ(problemWith({{"--gstreamer", "127.0.0.1"}, {"--port", "http"}}, SelectedCamera::None),
              "ERROR: 'http' is not a port number (1 to 65535) for the '--port' option.");
    // A port is read more strictly than a width. '80x', ' 80' and '+80' are refused, though a
    // width would take the number out of them. Leading zeros are allowed, so '065536' fails for
    // its value and not for its length. 65536 is the first number past the range, and 999999999999
    // does not fit an int, so it must not wrap round to a valid port.
    for (char const* port :
         {"", "0", "000000", "65536", "065536", "99999", "-1", "+80", " 80", "80x", "1e3", "999999999999"}) {
        EXPECT_EQ(problemWith({{"--gstreamer", "127.0.0.1"}, {"--port", port}}, SelectedCamera::None),
                  "ERROR: '" + std::string(port) + "' is not a port number (1 to 65535) for the '--port' option.");
    }
    EXPECT_EQ(problemWith({{"--gstreamer", ""}}, SelectedCamera::None),
              "ERROR: '' is not a host name or address for the '--gstreamer' option.");
    EXPECT_EQ(problemWith({{"--rtmp", "rtmp://h/a/s x"}}, SelectedCamera::None),
              "ERROR: 'rtmp://h/a/s x' is not a stream location for the '--rtmp' option: it may not be empty nor "
              "hold white space or '!'.");
}

// Only the captures the loop reads must be open: a selected camera of two.
TEST_F(SourceProblem, MissingFileNamedWhenRead) {
    // A name in the test folder that is not created by any test, so opening it has to fail.
    const std::string missing = (directory / "missing.avi").string();
    EXPECT_EQ(problemWith({{"--video", missing}}, SelectedCamera::None), "ERROR: Cannot open video '" + missing + "'.");
    const OptionTable pair = {{"--video", missing}, {"--video_right", video}};
    EXPECT_EQ(problemWith(pair, SelectedCamera::None), "ERROR: Cannot open video '" + missing + "'.");
    EXPECT_EQ(problemWith(pair, SelectedCamera::Left), "ERROR: Cannot open video '" + missing + "'.");
    // With the right camera selected the left capture is not read, so its missing file is no
    // reason to stop. Without a selection the same pair is refused.
    EXPECT_EQ(problemWith(pair, SelectedCamera::Right), std::nullopt);
    const OptionTable reversed = {{"--video", video}, {"--video_right", missing}};
    EXPECT_EQ(problemWith(reversed, SelectedCamera::None), "ERROR: Cannot open video '" + missing + "'.");
    EXPECT_EQ(problemWith(reversed, SelectedCamera::Left), std::nullopt);
}

// Files that are there but hold no video, and a folder, are named like a missing one.
TEST_F(SourceProblem, FileThatIsNoVideoNamed) {
    const std::string text = (directory / "notes.avi").string();
    const std::string empty = (directory / "empty.mp4").string();
    // The stream is a temporary that is destroyed at the end of the statement, so the text is
    // written out and the file closed before OpenCV looks at it.
    std::ofstream(text) << "this is text, not a video\n";
    // Creates an empty file: the temporary opens it and closes it again at once. The braces are
    // needed, because with round brackets this line would declare a new variable called 'empty'
    // instead.
    std::ofstream{empty};
    for (std::string const& file : {text, empty, directory.string()}) {
        EXPECT_EQ(problemWith({{"--video", file}}, SelectedCamera::None), "ERROR: Cannot open video '" + file + "'.");
        // Tries each file once more as the right source, next to a left one that opens. The
        // message must name the file that failed and not the first of the pair.
        EXPECT_EQ(problemWith({{"--video", video}, {"--video_right", file}}, SelectedCamera::None),
                  "ERROR: Cannot open video '" + file + "'.");
    }
}

// A loopback port bound by us and not listening, for as long as this lives: nothing else can take
// it, and a connection to it is refused at once.
class ClosedPort {
public:
    ClosedPort() : socket_(socket(AF_INET, SOCK_STREAM, 0)) {
        // The braces set the whole structure to zero, the port included. Binding to port 0 makes
        // the system choose a free one, so no fixed number can collide with another program or
        // test.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The order matters: the number chosen by the system exists only after bind, and
        // getsockname then writes it into the same structure. Each step runs only if the one
        // before it succeeded. There is no call to listen, which is why connections are refused.
        if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot bind a loopback port");
        }
        // The port is kept in network byte order in the structure; 5000 would read as 34835 on a
        // little-endian machine without the conversion.
        number_ = ntohs(address.sin_port);
    }
    // Gives the port back to the system, so the object has to live until the connection attempt is
    // over.
    ~ClosedPort() { close(socket_); }
    // A copy would hold the same descriptor, and the two destructors would close it twice. The
    // second close could then hit a descriptor that had since been given to something else.
    ClosedPort(ClosedPort const&) = delete;
    ClosedPort& operator=(ClosedPort const&) = delete;

    std::string number() const { return std::to_string(number_); }

private:
    int socket_;
    int number_ = 0;
};

TEST_F(SourceProblem, ClosedPortNamesThePipeline) {
    // Stays alive to the end of the test and so keeps the port taken while the pipeline tries to
    // connect. The number passes the range check, so the failure comes from the opening itself and
    // the message quotes the whole pipeline.
    const ClosedPort port;
    EXPECT_EQ(
        problemWith({{"--gstreamer", "127.0.0.1"}, {"--port", port.number()}}, SelectedCamera::None),
        "ERROR: Cannot open GStreamer pipeline 'tcpclientsrc host=127.0.0.1 port=" + port.number() + H264_TAIL + "'.");
}

// ---------------------------------------------------------------------------------------------
// Through the binary: streams, statuses, the order of messages with a device that is not there

constexpr auto RUN_LIMIT = 60s;

// Puts the path of the binary in front of the arguments, as the first word of a command line, and
// runs it under the time limit, so that a tool that hangs cannot hold up the tests without end.
testsupport::ProgramRun runTool(Args const& args) {
    Args argv{LENSQUIRE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runProgram(argv, RUN_LIMIT);
}

// The tool's own lines on standard error, without the lines OpenCV logs when a device is missing.
std::string toolLines(std::string const& errors) {
    std::istringstream lines(errors);
    std::string line, kept;
    while (std::getline(lines, line)) {
        // The tool's warnings about unknown values have no prefix and begin with the quoted value,
        // as in "'Full' is an unknown model", so a quote at the start counts as well. A message
        // that begins in another way is dropped here, and a test comparing the result would not
        // notice it.
        if (line.rfind("ERROR: ", 0) == 0 || line.rfind("WARNING: ", 0) == 0 || line.rfind("'", 0) == 0) {
            // The newline that getline took off is put back, so the result can be compared with
            // the same constants as the text streams above. A last line without one gets it too.
            kept += line + "\n";
        }
    }
    return kept;
}

// Help is printed to standard output but ends with status 1, not 0. Standard error is compared
// unfiltered, because no source is opened on this way and no library messages are expected.
TEST(Binary, HelpOnStandardOutputWithStatusOne) {
    for (Args const& args : {Args{}, Args{"--help"}, Args{"--help", "--bogus"}}) {
        const testsupport::ProgramRun run = runTool(args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, helpText());
        EXPECT_EQ(run.errors, "");
    }
}

struct BinaryCase {
    char const* name;
    Args args;
    std::string errors;  // the tool's lines on standard error, in order
};

class BinaryErrors : public ::testing::TestWithParam<BinaryCase> {};

// The same status, 255, and an empty standard output are expected for each failure, from a wrong
// option to a missing device. The unfiltered error text is added to a failure, as the lines
// dropped by toolLines may explain it.
TEST_P(BinaryErrors, StatusTwoFiftyFiveNothingOnStandardOutput) {
    BinaryCase const& c = GetParam();
    const testsupport::ProgramRun run = runTool(c.args);
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(toolLines(run.errors), c.errors) << run.errors;
}

// Webcam 99 does not exist here: the checks that need no device still come first and keep their message.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, BinaryErrors,
    ::testing::Values(
        BinaryCase{"HelpNotFirst",
                   {"--webcam", "0", "--help"},
                   "ERROR: option '--help' doesn't exist. Please use '--help' for more information.\n"},
        BinaryCase{"MissingValue", {"--webcam"}, "ERROR: missing value after '--webcam'.\n"},
        BinaryCase{"UnknownLast", {"--webcam", "0", "--bogus"}, UNKNOWN_BOGUS},
        BinaryCase{"SelectWithoutStereo", {"--webcam", "99", "--select", "left"}, SELECT_NOT_STEREO},
        BinaryCase{"SplitWithoutFiles", {"--webcam", "99", "--split", "vertical"}, NO_LEFT_FILE},
        BinaryCase{"SplitWithLeftFileOnly",
                   {"--webcam", "99", "--split", "vertical", "--calib_left", "l.json"},
                   NO_RIGHT_FILE},
        BinaryCase{"WarningsInOrderThenNoSource",
                   {"--select", "middle", "--split", "diagonal", "--model", "Full"},
                   FULL_UNKNOWN + DIAGONAL_UNKNOWN +
                       "'middle' is an unknown value for the '--select' option. Set to 'left' by default.\n" +
                       "ERROR: No video source given. Please use '--webcam', '--video', '--gstreamer' or '--rtmp' "
                       "(see '--help').\n"},
        BinaryCase{"FrameRateNoNumber",
                   {"--webcam", "99", "--fps", "abc"},
                   "ERROR: The frame rate must be a positive whole number of frames per second, not 'abc'.\n"},
        BinaryCase{"FrameRateEmpty",
                   {"--webcam", "99", "--fps", ""},
                   "ERROR: The frame rate must be a positive whole number of frames per second, not ''.\n"},
        BinaryCase{"FrameRateBelowTheIntRange",
                   {"--webcam", "99", "--fps", "-99999999999"},
                   "ERROR: The frame rate must be a positive whole number of frames per second, not "
                   "'-99999999999'.\n"},
        BinaryCase{"EmptyOptionName",
                   {"--webcam", "99", "", "1"},
                   "ERROR: option '' doesn't exist. Please use '--help' for more information.\n"},
        BinaryCase{"PortWithTrailingJunk",
                   {"--gstreamer", "127.0.0.1", "--port", "5000x"},
                   "ERROR: '5000x' is not a port number (1 to 65535) for the '--port' option.\n"},
        BinaryCase{"DeviceMissing", {"--webcam", "99"}, "ERROR: Cannot open webcam 99.\n"},
        BinaryCase{"UnknownCodec",
                   {"--gstreamer", "127.0.0.1", "--codec", "vp8"},
                   "ERROR: 'vp8' is an unknown codec. Available codecs are 'h264' and 'mjpeg'.\n"}),
    [](const ::testing::TestParamInfo<BinaryCase>& info) { return std::string(info.param.name); });

// Without a display the tool says so and ends with status 255, after its source checks and
// before any window, instead of aborting in the window system.
TEST_F(SourceProblem, NoDisplayIsAnErrorNotAnAbort) {
    char const* previous = std::getenv("DISPLAY");
    // Copies the value before the environment is changed, since the pointer from getenv may no
    // longer be valid after unsetenv. The optional keeps a variable that was not set apart from
    // one that was set to an empty text.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    unsetenv("DISPLAY");
    // Uses a video that opens, so the source checks pass and the missing display is the first
    // thing left to report.
    const testsupport::ProgramRun run = runTool({"--video", video});
    // Puts the variable back for the tests that run later in this process. If it was not set
    // before, it stays unset.
    if (saved) setenv("DISPLAY", saved->c_str(), 1);
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_EQ(toolLines(run.errors),
              "ERROR: No display is available, and the tool shows its frames in windows. Run it in a graphical "
              "session, or set DISPLAY to a running X server.\n")
        << run.errors;
    EXPECT_EQ(run.output, "");
}

}  // namespace
