// The command line of lensquire-batch: what it accepts, with which defaults, and every line it
// refuses a command line with.
#include "BatchOptions.h"
#include "Calibrator.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Feeds accepted command lines to parseBatchOptions and reads the parsed fields back, while the
// table in the second test holds the refused ones with their messages. No file is opened here, so
// names such as a.avi and d need not exist. Both tests rest on the same contract: the result tests
// true or false, and complaints go to the stream passed in.
TEST(BatchOptions, DefaultsAndTheGridUnitTakenAsGiven) {
    // Shared by the parses of this test and looked at once, at the end, so a complaint from any of
    // them shows up there.
    std::ostringstream errors;
    auto const options = batch::parseBatchOptions({"--video", "a.avi"}, errors);
    // ASSERT rather than EXPECT: the lines below dereference the result, so the test must stop
    // here if the command line was refused.
    ASSERT_TRUE(options);
    EXPECT_FALSE(options->sizeGiven());  // the input's own frame size
    EXPECT_FALSE(options->keepAll);
    EXPECT_FALSE(options->quiet);
    EXPECT_EQ(options->model, Calibrator::MODEL_RATIONAL);
    EXPECT_EQ(options->output, "batch");
    EXPECT_EQ(options->maxViews, 40);
    // Zero can't be typed: "--threads 0" is refused in the table below, where the range starts at
    // 1. The value therefore marks that the option was left out.
    EXPECT_EQ(options->threads, 0);  // one a core the run may use
    EXPECT_FALSE(options->stereo());
    // A folder of pictures in place of a video, with --balance left out so that its default can be
    // checked too.
    auto const given = batch::parseBatchOptions({"--images", "d", "--hdist", "0.18", "--model", "full"}, errors);
    ASSERT_TRUE(given);
    // Compared as floats, within a few units in the last place, because 0.18 has no exact binary
    // form.
    EXPECT_FLOAT_EQ(given->hdist, 0.18f);  // metres as given, unlike Lensquire's --hdist
    EXPECT_EQ(given->model, Calibrator::MODEL_FULL);
    EXPECT_EQ(given->balance, 0);
    // One input holding both cameras: --split stands in for a right input. Fisheye is accepted for
    // such a pair, whereas the table below has classic refused for a stereo pair.
    auto const fisheye = batch::parseBatchOptions(
        {"--video", "b.avi", "--split", "vertical", "--model", "fisheye", "--balance", "0.25"}, errors);
    ASSERT_TRUE(fisheye);
    EXPECT_TRUE(fisheye->fisheye());
    // 0.25 is a power of two and so exact in binary; it lies inside the accepted range of 0 to 1.
    EXPECT_DOUBLE_EQ(fisheye->balance, 0.25);
    // The other accepted word for --split. It makes the run stereo by itself, with no
    // --video_right or --images_right.
    EXPECT_TRUE(batch::parseBatchOptions({"--video", "b.avi", "--split", "horizontal"}, errors)->stereo());
    // --keep_all and --quiet take no value, so the word after each is read as the next option.
    // Width and height come together because one without the other is refused.
    auto const flags = batch::parseBatchOptions(
        {"--images", "d", "--keep_all", "--quiet", "--width", "1280", "--height", "720", "--output", "o/r"}, errors);
    ASSERT_TRUE(flags);
    EXPECT_TRUE(flags->keepAll);
    EXPECT_TRUE(flags->quiet);
    EXPECT_TRUE(flags->sizeGiven());
    EXPECT_EQ(flags->width, 1280);
    EXPECT_EQ(flags->height, 720);
    // A slash inside the name is kept as given. What is refused below is a name that is itself a
    // folder, such as "dirout/" or "o/..".
    EXPECT_EQ(flags->output, "o/r");
    EXPECT_EQ(batch::parseBatchOptions({"--video", "a", "--threads", "3"}, errors)->threads, 3);
    // Exports beside the result under names of their own are no clash.
    EXPECT_TRUE(batch::parseBatchOptions({"--video", "a", "--output", "o/r", "--export_opencv", "o/r.yml",
                                          "--export_ros", "o/r.yaml", "--undistort", "2"},
                                         errors));
    // Accepted command lines write nothing at all, not even a notice, and this covers the parses
    // above because they share the stream.
    EXPECT_EQ(errors.str(), "");
}

// Every kind of junk value, each refused with its whole line and nothing else.
TEST(BatchOptions, RefusedCommandLines) {
    // Both ends of the range count as valid. The table probes just outside them, with 31 and
    // 16385.
    const std::string pixels = "a whole number of pixels from 32 to 16384";
    // The upper limit is that of a float: 1e39 fits a double but exceeds the largest float, about
    // 3.4e38, and is refused like inf.
    const std::string length = "a positive length in metres";
    // Builds the line expected for a bad value, quoting it exactly as typed so that an empty value
    // or a trailing blank stays visible. For "31" and --height it gives: '31' is not a valid value
    // for --height: a whole number of pixels from 32 to 16384.
    auto invalid = [](std::string const& value, std::string const& name, std::string const& expected) {
        return "'" + value + "' is not a valid value for " + name + ": " + expected;
    };
    // Pairs the arguments with the expected message, without the program name and line end that
    // the loop adds. Values such as -640 begin with a single dash and still count as values, so
    // they get the range message, while "--output" after "--video" means a missing value. Output
    // clashes are found on the resolved path: o/x.yml and o/./x.yml are one file. Names the run
    // derives count as well: --undistort 3 claims o/r.undistorted-2.png, and for a stereo pair
    // o/cam.yaml brings o/cam_right.yaml with it.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{}, "no input: give --video FILE or --images DIR (see --help)"},
        {{"--video"}, "missing value after '--video'"},
        {{"--video", "a", "--width"}, "missing value after '--width'"},
        {{"--bogus", "1"}, "unknown option '--bogus' (see --help)"},
        {{"--video", "a", ""}, "unknown option '' (see --help)"},
        {{"--video", "a", "--width=640"}, "unknown option '--width=640' (see --help)"},
        {{"--video", "a", "640"}, "unknown option '640' (see --help)"},
        {{"--video", "a", "--images", "d"}, "give either --video or --images, not both"},
        {{"--video", "a", "--video_right", "b", "--images_right", "c"},
         "give either --video_right or --images_right, not both"},
        {{"--video", "a", "--width", "12x"}, invalid("12x", "--width", pixels)},
        {{"--video", "a", "--width", ""}, invalid("", "--width", pixels)},
        {{"--video", "a", "--width", "abc"}, invalid("abc", "--width", pixels)},
        {{"--video", "a", "--width", "-640"}, invalid("-640", "--width", pixels)},
        {{"--video", "a", "--width", "640 "}, invalid("640 ", "--width", pixels)},
        {{"--video", "a", "--width", "640.5"}, invalid("640.5", "--width", pixels)},
        {{"--video", "a", "--width", "99999999999999999999"}, invalid("99999999999999999999", "--width", pixels)},
        {{"--video", "a", "--width", "16385"}, invalid("16385", "--width", pixels)},
        {{"--video", "a", "--height", "0"}, invalid("0", "--height", pixels)},
        {{"--video", "a", "--height", "31"}, invalid("31", "--height", pixels)},
        {{"--video", "a", "--height", "0x1e0"}, invalid("0x1e0", "--height", pixels)},
        {{"--video", "a", "--max_views", "4"}, invalid("4", "--max_views", "a whole number from 5 to 1000")},
        {{"--video", "a", "--max_views", "1001"}, invalid("1001", "--max_views", "a whole number from 5 to 1000")},
        {{"--video", "a", "--threads", "0"}, invalid("0", "--threads", "a whole number from 1 to 256")},
        {{"--video", "a", "--threads", "257"}, invalid("257", "--threads", "a whole number from 1 to 256")},
        {{"--video", "a", "--threads", "two"}, invalid("two", "--threads", "a whole number from 1 to 256")},
        {{"--video", "a", "--threads", ""}, invalid("", "--threads", "a whole number from 1 to 256")},
        {{"--video", "a", "--undistort", "-1"}, invalid("-1", "--undistort", "a whole number from 0 to 1000")},
        {{"--video", "a", "--undistort", "x"}, invalid("x", "--undistort", "a whole number from 0 to 1000")},
        {{"--video", "a", "--hdist", "-0.02"}, invalid("-0.02", "--hdist", length)},
        {{"--video", "a", "--hdist", "nan"}, invalid("nan", "--hdist", length)},
        {{"--video", "a", "--hdist", "inf"}, invalid("inf", "--hdist", length)},
        {{"--video", "a", "--hdist", "1e39"}, invalid("1e39", "--hdist", length)},
        {{"--video", "a", "--hdist", "0"}, invalid("0", "--hdist", length)},
        {{"--video", "a", "--hdist", ""}, invalid("", "--hdist", length)},
        {{"--video", "a", "--hdist", "0.02m"}, invalid("0.02m", "--hdist", length)},
        {{"--video", "a", "--model", "Full"}, invalid("Full", "--model", "classic, rational, full or fisheye")},
        {{"--video", "a", "--model", ""}, invalid("", "--model", "classic, rational, full or fisheye")},
        {{"--video", "a", "--balance", "1.5"}, invalid("1.5", "--balance", "a number from 0 to 1")},
        {{"--video", "a", "--balance", "-0.1"}, invalid("-0.1", "--balance", "a number from 0 to 1")},
        {{"--video", "a", "--balance", "nan"}, invalid("nan", "--balance", "a number from 0 to 1")},
        {{"--video", "a", "--balance", ""}, invalid("", "--balance", "a number from 0 to 1")},
        {{"--video", "a", "--model", "fisheye", "--refine"},
         "--refine works with the pinhole models (classic, rational, full), not with fisheye"},
        {{"--video", "a", "--split", "diagonal"},
         "'diagonal' is not a valid value for --split: vertical or horizontal"},
        {{"--video", "a", "--split", ""}, "'' is not a valid value for --split: vertical or horizontal"},
        {{"--video", "a", "--output", ""}, "--output needs a name"},
        {{"--video", "a", "--video_right", "b", "--split", "vertical"},
         "--split takes both cameras from one input; do not give a right input too"},
        {{"--video_right", "b"}, "a right input needs a left one (--video or --images)"},
        {{"--video", "a", "--video_right", "b", "--left_calibration", "l"},
         "give both --left_calibration and --right_calibration, or neither"},
        {{"--video", "a", "--left_calibration", "l", "--right_calibration", "r"},
         "calibration files are for a stereo pair: add --video_right, --images_right or --split"},
        {{"--video", "a", "--video_right", "b", "--model", "classic"},
         "a stereo pair needs the rational or full model for its cameras, not classic"},
        // An option where a value belongs: the value was forgotten, not the option unknown.
        {{"--video", "--output", "o/r"}, "missing value after '--video'"},
        {{"--video", "a", "--output", "--refine"}, "missing value after '--output'"},
        {{"--video", "a", "--width", "1280"},
         "give both --width and --height, or neither (then the input's own frame size is used)"},
        {{"--video", "a", "--height", "720"},
         "give both --width and --height, or neither (then the input's own frame size is used)"},
        // Output names that are folders, and outputs that would overwrite each other.
        {{"--video", "a", "--output", "dirout/"},
         "--output 'dirout/' names a folder; give a name for the files in it, as 'dirout/batch'"},
        {{"--video", "a", "--output", "o/.."},
         "--output 'o/..' names a folder; give a name for the files in it, as "
         "'batch'"},
        {{"--video", "a", "--output", "o/r", "--export_opencv", "o/x.yml", "--export_ros", "o/./x.yml"},
         "--export_opencv and --export_ros name the same file 'o/./x.yml'"},
        {{"--video", "a", "--output", "o/r", "--export_opencv", "o/r.json"},
         "--export_opencv 'o/r.json' is a file the run writes itself; give another name"},
        {{"--video", "a", "--output", "o/r", "--export_ros", "o/r.report.html"},
         "--export_ros 'o/r.report.html' is a file the run writes itself; give another name"},
        {{"--video", "a", "--output", "o/r", "--undistort", "3", "--export_opencv", "o/r.undistorted-2.png"},
         "--export_opencv 'o/r.undistorted-2.png' is a file the run writes itself; give another name"},
        {{"--video", "a", "--split", "vertical", "--output", "o/r", "--export_ros", "o/cam.yaml", "--export_opencv",
          "o/cam_right.yaml"},
         "--export_opencv and --export_ros (right camera) name the same file 'o/cam_right.yaml'"},
        {{"--video", "a", "--export_opencv", "o/"}, "--export_opencv 'o/' names a folder, not a file"},
    };
    for (auto const& [args, message] : cases) {
        // The rows share the same two checks, so a failure's line number can't tell them apart;
        // the trace prints the arguments of the failing row.
        SCOPED_TRACE(testing::PrintToString(args));
        // Fresh for each row, unlike the shared stream of the first test, because the text is
        // compared whole and must not carry over.
        std::ostringstream errors;
        // EXPECT lets the loop go on, so one run reports all the rows that differ.
        EXPECT_FALSE(batch::parseBatchOptions(args, errors));
        // Equality rather than a search for the message: a second complaint or a missing line end
        // fails too. The empty command line must give "lensquire-batch: no input: give --video
        // FILE or --images DIR (see --help)" and a line end.
        EXPECT_EQ(errors.str(), "lensquire-batch: " + message + "\n");
    }
}

}  // namespace
