/*
 * Turns the argument list into a BatchOptions value, or into one error line and no value.
 * parseBatchOptions walks the arguments once from left to right: switches are set in place, and an
 * option with a value is looked up in the table of valueOptions, whose setter checks the text and
 * stores it. Rules that involve several options wait until the walk is over, when consistent and
 * outputsApart test the finished value, so the order of the options does not matter to them.
 * runFileNames is shared with the run itself, and printBatchHelp prints the text that describes
 * all this.
 */
#include "BatchOptions.h"

#include "Exports.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

namespace batch {
namespace fs = std::filesystem;
namespace {

// A whole base-10 integer in [minimum, maximum], nothing else.
std::optional<int> wholeNumber(std::string const& text, long minimum, long maximum) {
    // strtol reports an empty text as 0 with `end` at the terminator, which would pass as a number
    // wherever 0 is in range, as it is for --undistort.
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // strtol sets errno on overflow but does not reset it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    long const value = std::strtol(text.c_str(), &end, 10);
    // Three failures meet here: a number too large for long (errno), text left over after the
    // digits ("12x" stops at the x), and a number outside the caller's range. With the bounds 32
    // and 16384, "31" and "16385" are both refused.
    if (errno != 0 || *end != '\0' || value < minimum || value > maximum) return std::nullopt;
    // The cast loses nothing as long as the bounds passed in fit an int; the largest one used in
    // the table below is 16384.
    return static_cast<int>(value);
}

// Reads a length for --hdist. The unit is not part of the text: "0.02" gives 0.02, while "0.02m"
// is refused because parsing stops at the m.
std::optional<float> positiveLength(std::string const& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    float const value = std::strtof(text.c_str(), &end);
    // strtof also accepts "inf" and "nan" and returns infinity on overflow, as for "1e50". The
    // finite test catches all of these, so errno need not be looked at here.
    if (*end != '\0' || !std::isfinite(value) || value <= 0) return std::nullopt;
    return value;
}

// Maps a model's name to the number the solvers take. The match is exact, so "Full" is refused.
// The number for classic, 10, is compared again in consistent, and the default in BatchOptions is
// the one for rational; these places have to change together.
std::optional<int> modelNumber(std::string const& text) {
    if (text == "classic") return 10;
    if (text == "rational") return 20;
    if (text == "full") return 30;
    if (text == "fisheye") return MODEL_FISHEYE;
    return std::nullopt;
}

// Writes the error line and gives false, so that checks read as one expression.
bool fail(std::ostream& errors, std::string const& message) {
    errors << "lensquire-batch: " << message << std::endl;
    return false;
}

// Records one side's input. `side` is empty for the left input and "_right" for the right one, so
// that the message names the options the user typed. Repeating the same option is allowed and the
// last value wins; giving the other kind for the same side is an error.
bool setInput(Input& input, InputKind kind, std::string const& value, std::string const& side, std::ostream& errors) {
    if (input.kind != InputKind::None && input.kind != kind) {
        return fail(errors, "give either --video" + side + " or --images" + side + ", not both");
    }
    input = {kind, value};
    return true;
}

using Setter = std::function<bool(BatchOptions&, std::string const&, std::ostream&)>;

// A setter that reads a number with `read` and stores it, or names the option and the value that failed.
template <typename Read, typename Store>
Setter numeric(std::string const& name, std::string const& expected, Read read, Store store) {
    // Captures by copy, because the setter is stored in the static table and is called long after
    // the arguments of numeric are gone.
    return [=](BatchOptions& options, std::string const& value, std::ostream& errors) {
        const auto number = read(value);
        // The value is stored only after `read` has accepted it, so a refused text leaves the
        // options as they were.
        if (!number) return fail(errors, "'" + value + "' is not a valid value for " + name + ": " + expected);
        store(options, *number);
        return true;
    };
}

// The table of all options that take a value. It is built on the first call and shared afterwards.
// isOptionName consults it too, so an option added here is at once recognised as a name and cannot
// be swallowed as the value of the option before it. Switches without a value are not here: they
// are handled in parseBatchOptions and listed by hand in isOptionName.
std::map<std::string, Setter> const& valueOptions() {
    static const std::map<std::string, Setter> setters{
        {"--video", [](BatchOptions& o, std::string const& v,
                       std::ostream& e) { return setInput(o.left, InputKind::Video, v, "", e); }},
        {"--images", [](BatchOptions& o, std::string const& v,
                        std::ostream& e) { return setInput(o.left, InputKind::Images, v, "", e); }},
        {"--video_right", [](BatchOptions& o, std::string const& v,
                             std::ostream& e) { return setInput(o.right, InputKind::Video, v, "_right", e); }},
        {"--images_right", [](BatchOptions& o, std::string const& v,
                              std::ostream& e) { return setInput(o.right, InputKind::Images, v, "_right", e); }},
        {"--split",
         [](BatchOptions& o, std::string const& v, std::ostream& e) {
             if (v == "vertical")
                 o.split = Split::Vertical;
             else if (v == "horizontal")
                 o.split = Split::Horizontal;
             else
                 return fail(e, "'" + v + "' is not a valid value for --split: vertical or horizontal");
             return true;
         }},
        {"--left_calibration",
         [](BatchOptions& o, std::string const& v, std::ostream&) {
             o.leftCalibration = v;
             return true;
         }},
        {"--right_calibration",
         [](BatchOptions& o, std::string const& v, std::ostream&) {
             o.rightCalibration = v;
             return true;
         }},
        {"--width", numeric(
                        "--width", "a whole number of pixels from 32 to 16384",
                        [](std::string const& v) { return wholeNumber(v, 32, 16384); },
                        [](BatchOptions& o, int n) { o.width = n; })},
        {"--height", numeric(
                         "--height", "a whole number of pixels from 32 to 16384",
                         [](std::string const& v) { return wholeNumber(v, 32, 16384); },
                         [](BatchOptions& o, int n) { o.height = n; })},
        {"--max_views", numeric(
                            "--max_views", "a whole number from 5 to 1000",
                            [](std::string const& v) { return wholeNumber(v, 5, 1000); },
                            [](BatchOptions& o, int n) { o.maxViews = n; })},
        {"--threads",
         numeric(
             "--threads", "a whole number from 1 to 256", [](std::string const& v) { return wholeNumber(v, 1, 256); },
             [](BatchOptions& o, int n) { o.threads = n; })},
        {"--undistort", numeric(
                            "--undistort", "a whole number from 0 to 1000",
                            [](std::string const& v) { return wholeNumber(v, 0, 1000); },
                            [](BatchOptions& o, int n) { o.undistort = n; })},
        {"--balance", numeric(
                          "--balance", "a number from 0 to 1",
                          [](std::string const& v) -> std::optional<double> {
                              // As with the whole numbers, an empty text would otherwise parse as
                              // 0, which is a valid balance.
                              if (v.empty()) return std::nullopt;
                              char* end = nullptr;
                              double const value = std::strtod(v.c_str(), &end);
                              // Written as a negated range so that "nan" is refused too: each
                              // comparison with it is false. Infinity fails the upper bound, so no
                              // separate finite test is needed.
                              if (*end != '\0' || !(value >= 0 && value <= 1)) return std::nullopt;
                              return value;
                          },
                          [](BatchOptions& o, double n) { o.balance = n; })},
        {"--hdist", numeric("--hdist", "a positive length in metres", positiveLength,
                            [](BatchOptions& o, float n) { o.hdist = n; })},
        {"--model", numeric("--model", "classic, rational, full or fisheye", modelNumber,
                            [](BatchOptions& o, int n) { o.model = n; })},
        {"--output",
         [](BatchOptions& o, std::string const& v, std::ostream& e) {
             if (v.empty()) return fail(e, "--output needs a name");
             // The name is used as a stem to which suffixes such as ".json" are added, so it needs
             // a last part of its own. "out/" has an empty last part and would give the file
             // "out/.json"; the message then suggests "out/batch". A name ending in "." or ".." is
             // refused for the same reason.
             const std::string last = fs::path(v).filename().string();
             if (last.empty() || last == "." || last == "..") {
                 return fail(e, "--output '" + v + "' names a folder; give a name for the files in it, as '" +
                                    (fs::path(v) / "batch").lexically_normal().string() + "'");
             }
             o.output = v;
             return true;
         }},
        {"--export_opencv",
         [](BatchOptions& o, std::string const& v, std::ostream&) {
             // An empty value is stored as it is and means that no export is asked for, since
             // later code tests the path for being empty. Whether the path collides with another
             // file is decided in outputsApart, when all names are known.
             o.exportOpencv = v;
             return true;
         }},
        {"--export_ros",
         [](BatchOptions& o, std::string const& v, std::ostream&) {
             o.exportRos = v;
             return true;
         }},
    };
    return setters;
}

// Tells whether a text is one of the options, with or without a value. A new switch has to be
// added to this list as well as to parseBatchOptions; otherwise it would be taken as the value of
// an option that stands before it.
bool isOptionName(std::string const& text) {
    return text == "--help" || text == "--refine" || text == "--keep_all" || text == "--quiet" ||
           text == "--flat_target" || valueOptions().count(text) > 0;
}

// Two names of one file: the same path once made absolute and normal (links are not followed).
std::string samePathKey(std::string const& path) { return fs::absolute(path).lexically_normal().string(); }

// Distinct outputs must name distinct files, and no export may overwrite a file of the run.
bool outputsApart(BatchOptions const& o, std::ostream& errors) {
    // Collects the exports that were asked for, each with the label to use in messages, so that
    // the loop below treats them alike.
    std::vector<std::pair<std::string, std::string>> exports;  // option, path
    if (!o.exportOpencv.empty()) exports.emplace_back("--export_opencv", o.exportOpencv);
    if (!o.exportRos.empty()) {
        exports.emplace_back("--export_ros", o.exportRos);
        // A pair's ROS export makes a second file whose name the user did not type. It takes part
        // in the checks under its own label, and the name must be formed with withSuffix just as
        // writeExports forms it.
        if (o.stereo()) exports.emplace_back("--export_ros (right camera)", withSuffix(o.exportRos, "_right"));
    }
    std::set<std::string> runFiles;
    // Both sides of the comparison go through samePathKey, so a different spelling of the same
    // path is still found.
    for (std::string const& name : runFileNames(o.output)) runFiles.insert(samePathKey(name));
    for (size_t i = 0; i < exports.size(); ++i) {
        auto const& [option, path] = exports[i];
        // An export is a complete file name, so a path that ends in a separator, "." or ".." has
        // nothing to write to.
        const std::string last = fs::path(path).filename().string();
        if (last.empty() || last == "." || last == "..") {
            return fail(errors, option + " '" + path + "' names a folder, not a file");
        }
        const std::string key = samePathKey(path);
        // Undistorted frames are numbered, so they are matched by their prefix instead of being
        // listed. With --output batch and --undistort 2, an export named batch.undistorted-7.png
        // is refused as well, although only numbers 1 and 2 can be written. Without --undistort
        // the prefix is free for use.
        bool const undistorted = key.rfind(samePathKey(o.output) + ".undistorted-", 0) == 0 && o.undistort > 0;
        if (runFiles.count(key) || undistorted) {
            return fail(errors, option + " '" + path + "' is a file the run writes itself; give another name");
        }
        // Comparing with the earlier entries alone tests each pair once and lets the message name
        // them in the order they were collected.
        for (size_t j = 0; j < i; ++j) {
            if (samePathKey(exports[j].second) == key) {
                return fail(errors, exports[j].first + " and " + option + " name the same file '" + path + "'");
            }
        }
    }
    return true;
}

// The combinations that cannot be run, each with its reason.
bool consistent(BatchOptions const& o, std::ostream& errors) {
    // Comes first because the later rules take a left input for granted. A right input without a
    // left one gets its own message, since there the user did give an input.
    if (o.left.kind == InputKind::None) {
        if (o.right.kind != InputKind::None)
            return fail(errors, "a right input needs a left one (--video or --images)");
        return fail(errors, "no input: give --video FILE or --images DIR (see --help)");
    }
    if (o.split != Split::None && o.right.kind != InputKind::None) {
        return fail(errors, "--split takes both cameras from one input; do not give a right input too");
    }
    // Two empty or two filled paths pass; exactly one is an error. After this, testing the left
    // path is enough to know about both, which the next two checks rely on.
    if (o.leftCalibration.empty() != o.rightCalibration.empty()) {
        return fail(errors, "give both --left_calibration and --right_calibration, or neither");
    }
    if (!o.leftCalibration.empty() && !o.stereo()) {
        return fail(errors, "calibration files are for a stereo pair: add --video_right, --images_right or --split");
    }
    // 10 is the number modelNumber gives for classic. The rule is for cameras that are solved in
    // this run; with calibration files the cameras come from the files, so it does not apply.
    if (o.stereo() && o.leftCalibration.empty() && o.model == 10) {
        return fail(errors, "a stereo pair needs the rational or full model for its cameras, not classic");
    }
    if (o.refine && o.fisheye()) {
        return fail(errors, "--refine works with the pinhole models (classic, rational, full), not with fisheye");
    }
    // 0 stands for "not given", which cannot be confused with a value because the setters refuse
    // anything below 32. Exactly one of the two being set is the error.
    if ((o.width > 0) != (o.height > 0)) {
        return fail(errors, "give both --width and --height, or neither (then the input's own frame size is used)");
    }
    // Runs last, so names are compared only for a combination that can be run; its own result is
    // the final answer.
    return outputsApart(o, errors);
}

}  // namespace

// Builds the final names by adding each suffix to `output`, so "out/rig" gives "out/rig.json",
// "out/rig.left.json" and so on. The list serves two checks: exports are compared with it, and the
// run refuses to start when a folder has one of these names. The lock file is included, so an
// export cannot be given its name.
std::vector<std::string> runFileNames(std::string const& output) {
    std::vector<std::string> names;
    for (char const* suffix : {".json", ".left.json", ".right.json", ".report.json", ".report.html", ".uncertainty.png",
                               ".crossvalidation.png", ".coverage.png", ".residuals.png", ".views.png",
                               ".distortion.png", ".stereo.png", ".thumbnails.png", ".lock"}) {
        names.push_back(output + suffix);
    }
    return names;
}

// The first error ends the walk, and exactly one line is written for it. Setters later in the list
// are then not called.
std::optional<BatchOptions> parseBatchOptions(std::vector<std::string> const& args, std::ostream& errors) {
    BatchOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string const& name = args[i];
        // Help ends the walk at once and skips the combination checks, so it works without an
        // input. What stands before it has already been judged: "--help --bogus" gives the help,
        // "--bogus --help" gives an error.
        if (name == "--help") {
            options.help = true;
            return options;
        }
        if (name == "--flat_target") {
            options.flatTarget = true;
            continue;
        }
        if (name == "--refine" || name == "--keep_all" || name == "--quiet") {
            (name == "--refine" ? options.refine : name == "--keep_all" ? options.keepAll : options.quiet) = true;
            continue;
        }
        // An option with a value must match a table key exactly; there are no short forms and no
        // "--name=value". A bare word that is not the value of an option lands here as well and is
        // reported as unknown.
        auto const setter = valueOptions().find(name);
        if (setter == valueOptions().end()) {
            fail(errors, "unknown option '" + name + "' (see --help)");
            return std::nullopt;
        }
        // A value that is itself an option name is an option given too early: --video --output o/r.
        if (i + 1 == args.size() || isOptionName(args[i + 1])) {
            fail(errors, "missing value after '" + name + "'");
            return std::nullopt;
        }
        // The increment steps over the value, so the loop goes on with the next option name.
        if (!setter->second(options, args[++i], errors)) return std::nullopt;
    }
    // Needs the finished options: "--split vertical --video a" and the reverse order must be
    // judged alike.
    if (!consistent(options, errors)) return std::nullopt;
    return options;
}

// One raw string, printed as it stands. Limits and defaults are typed into it by hand, such as 5
// for --max_views and 40 as its default, so a change to the table in valueOptions or to the
// defaults in BatchOptions has to be repeated here.
void printBatchHelp(std::ostream& out) {
    out << R"(lensquire-batch: calibrates a camera or a stereo pair from recorded footage, without an operator.

Usage:
  lensquire-batch --video FILE [options]
  lensquire-batch --images DIR [options]
  lensquire-batch --video LEFT --video_right RIGHT [options]          (stereo pair)
  lensquire-batch --video BOTH --split vertical|horizontal [options]  (stereo pair in one stream)

Inputs:
  --video FILE            A video file or a capture location that OpenCV opens.
  --images DIR            Every .png, .jpg and .jpeg file in DIR, in name order.
  --video_right FILE      The right camera's video: the inputs are a stereo pair.
  --images_right DIR      The right camera's images, paired with the left ones in name order.
  --split MODE            One input holds both cameras: 'vertical' (left | right side by side) or
                          'horizontal' (left above right).
  --left_calibration FILE
  --right_calibration FILE
                          Single-camera result files (as Lensquire writes them, rational or full
                          model, or as lensquire-batch writes them with --model fisheye) of the
                          two cameras of a stereo pair; give both or neither, of one model.
                          Without them each camera is first calibrated alone from the same views,
                          into NAME.left.json and NAME.right.json.

Calibration:
  --width N
  --height N              Working frame size in pixels; give both or neither. Default: the input's
                          own frame size (every picture of a folder must then be of one size). A
                          given size that the frames must be cut to (another aspect ratio) is
                          warned about: frames are scaled to cover it and centre-cropped, and
                          results refer to that picture.
  --model MODEL           'classic', 'rational', 'full' or 'fisheye'. Default 'rational'.
                          'fisheye' is the equidistant model of cv::fisheye (fx, fy, cx, cy and
                          four coefficients k1..k4): for wide-angle and fisheye lenses, roughly
                          beyond 100 degrees across or where the rational model's residuals grow
                          toward the edge. A view that makes its solve ill-conditioned is dropped
                          with a line naming it.
  --balance B             With --model fisheye: the field of view of --undistort and of the
                          stereo rectification, from 0 (only pixels the lens saw; the default) to
                          1 (the whole frame, with black corners).
  --hdist METRES          The grid unit of the sheet in metres, taken as given: 0.02 means 2 cm.
                          (Lensquire's own --hdist divides its value by 10.) Default 0.02.
  --max_views N           Most views to calibrate from (5 or more); when more qualify, a spread of
                          poses is kept. Default 40.
  --keep_all              Use every frame whose grid was found: no blur, repeat or view-limit test.
  --refine                Removes the bias of circle centres seen under tilt: each detected centre
                          is corrected by the computed offset of its imaged circle's centroid, and
                          the camera solved again until the intrinsics settle; on sharp, clean
                          frames the centres are then measured on an undistorted, fronto-parallel
                          image of the sheet, where that is far more precise (README: Batch
                          calibration).
  --flat_target           Keep the sheet's nominal flat grid. Without it a camera of the classic
                          or rational model (a stereo pair: both, on one sheet) is also solved
                          with the sheet's shape (a bow along each axis, the print's y scale
                          against its x), and that solve is kept when it explains the centres
                          clearly better than noise could.

  Frames the plain grid search misses are searched again with OpenCV's clustering search; what
  that finds must lie on a plane grid and is counted apart. A photo of a folder is used when its
  grid is found and sharp on an absolute measure (variance of the Laplacian inside the grid,
  scaled for grid size and contrast, at least 0.05: about a blur of 1.4 px). A video frame is used
  when its grid is sharp against the sequence (at least half the median) and new: some circle
  lies at least 2 % of the frame diagonal from its place in every frame kept before.

Output:
  --output NAME           Name of the files written, may hold a directory. Default 'batch'.
  --undistort N           Write N of the kept frames undistorted (stereo: rectified side by side,
                          with horizontal lines). Default 0.
  --export_opencv FILE    Also write the result for cv::FileStorage (camera_matrix,
                          distortion_coefficients, image_width, image_height, rms; with
                          fisheye also distortion_model 'fisheye' and fisheye_model 1).
  --export_ros FILE       Also write the camera_info YAML that ROS tools read (distortion_model
                          plumb_bob, rational_polynomial or, for fisheye, equidistant; stereo:
                          the left camera; the right one goes to FILE with '_right' before its
                          extension).
  --quiet                 No stage lines on standard error (warnings and errors still).
  --threads N             Threads that search the frames for the grid, 1 to 256 (one more reads
                          and decodes them); the result is the same for any N. Default: one a
                          core the run may use (its CPU affinity, as taskset sets it).
  --help                  This text.

Files written, beside NAME:
  NAME.json               The result file, as Lensquire writes it (fisheye: the same document with
                          the four coefficients in distCoefs and "model": "fisheye", which
                          Lensquire refuses as --calib_left / --calib_right).
  NAME.report.json        The verdict (good, usable or poor, with what to do), the projection
                          uncertainty, the cross-validation, the coverage, where the lens model
                          holds, RMS, every kept view with its RMS, every parameter with its
                          standard deviation, and every frame not kept with the reason.
  NAME.report.html        One page: the verdict first, the parameters, the pictures and a small
                          picture of every kept view (no script, no network).
  NAME.uncertainty.png    How far the camera may misplace a point, over the image.
  NAME.crossvalidation.png  How far apart two halves of the views put a point, over the image.
  NAME.coverage.png       Circle centres per cell of the frame, with the kept grids' outlines.
  NAME.residuals.png      The residual of every circle as a magnified arrow, with a key.
  NAME.views.png          The RMS of every kept view as bars, labelled with the view.
  NAME.distortion.png     How far the distortion moves each pixel; hatched where it breaks down.
  NAME.stereo.png         A pair's vertical disparity after rectification, over the image.
  NAME.thumbnails.png     Every kept view with its grid.
  NAME.undistorted-K.png  With --undistort.

Every file is written under a temporary name and renamed into place once all are written; a run
that fails, or ends by SIGINT, SIGTERM or SIGHUP, leaves none of its files. NAME.lock is held
while the run lasts: a second run on the same --output is refused.

Exit status: 0 on success; 1 when an input cannot be read, fewer than 5 views are usable, a solve
fails (also when its RMS is above 3 px or a parameter is not finite), a file cannot be written, or
another run holds --output; 2 for a bad command line (also exports that name the same file or
one of the run's own). A progress bar goes to standard error when it is a terminal, then a line a
stage; the summary goes to standard output. A stereo pair whose inputs end apart is warned about
and calibrated from the common part.
)";
}

}  // namespace batch
