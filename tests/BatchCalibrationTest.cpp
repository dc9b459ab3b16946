// lensquire-batch end to end: its binary on rendered footage whose cameras are known (the bundled
// sample, image folders, a stereo pair), on bad inputs, and its option reading.
#include "BatchOptions.h"
#include "Calibrator.h"
#include "ChildProcess.h"
#include "JSON.h"
#include "Log.h"
#include "RenderedVideo.h"
#include "StereoExportChecks.h"
#include "StereoRig.h"
#include "TargetRenderer.h"
#include "ToolScratch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::readText;
using Json = nlohmann::json;

// Passed to each child process started here: the tool, the sample maker, and the `script` and
// `env` wrappers around the tool.
constexpr std::chrono::minutes RUN_LIMIT{10};

// Every file of these tests lies in one folder, removed at the end.
const testsupport::ToolScratch tool("BatchCalibrationTest", LENSQUIRE_BATCH_BINARY, RUN_LIMIT);
fs::path scratch() { return tool.folder(); }
// Runs the tool with these arguments after its name. Tests that have to wrap the tool, in `script`
// for a terminal or in `env` for a variable, call testsupport::runProgram with the whole command
// instead.
testsupport::ProgramRun batch(std::vector<std::string> const& args) { return tool.run(args); }

// A missing or truncated file makes parse throw, and googletest reports the exception as a failure
// of the running test, so callers do not check for it. The document comes back by value: code that
// takes one key from the result directly has to copy it, because a reference into the temporary
// would dangle.
Json readJson(fs::path const& path) {
    std::ifstream file(path);
    return Json::parse(file);
}

// The files in `folder` whose names start with `stem`.
std::vector<std::string> filesOf(fs::path const& folder, std::string const& stem) {
    // Names come in the order the directory gives them, which is unspecified, so a caller
    // comparing more than one name sorts first. A folder that does not exist counts as holding no
    // files.
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (auto const& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // rfind with position 0 can match only at the start of the name, which makes it a prefix
        // test. An empty stem matches whatever name there is, and that is how the all-or-nothing
        // tests list a whole folder, lock and temporary files included.
        if (name.rfind(stem, 0) == 0) names.push_back(name);
    }
    return names;
}

// The bundled sample, rendered once by its tool.
fs::path const& sample() {
    // The static is initialised on the first call, so the footage is rendered when the first test
    // asks for it and reused afterwards. EXPECT is used because ASSERT returns without a value and
    // would not compile in a lambda that returns a path. If rendering fails the path is still
    // returned, and the tests using it fail on their own reads.
    static const fs::path folder = [] {
        const fs::path f = scratch() / "sample";
        const auto run = testsupport::runProgram({MAKE_BATCH_SAMPLE_BINARY, f.string()}, RUN_LIMIT);
        EXPECT_EQ(run.exitCode, 0) << run.errors;
        return f;
    }();
    return folder;
}

// A camera's known focal lengths and principal point in pixels, in the order the tests
// brace-initialise them: fx, fy, cx, cy.
struct Truth {
    double fx, fy, cx, cy;
};

Truth truthOf(Json const& camera) {
    return {camera["fx"].get<double>(), camera["fy"].get<double>(), camera["cx"].get<double>(),
            camera["cy"].get<double>()};
}

// fx and fy within 0.5 %, the principal point within 2 pixels.
void expectCameraNear(cv::Mat const& K, Truth const& truth, std::string const& what) {
    // Keeps the element reads below off an empty matrix, which is what resultMatrix returns for a
    // file that did not load. ASSERT leaves only this helper, so the calling test goes on with its
    // other checks.
    ASSERT_EQ(K.size(), cv::Size(3, 3)) << what;
    // The focal tolerance is relative, the one for the principal point absolute: with a true fx of
    // 600 the result may lie between 597 and 603, while cx may be off by 2 pixels whatever the
    // focal length.
    EXPECT_NEAR(K.at<double>(0, 0), truth.fx, 0.005 * truth.fx) << what;
    EXPECT_NEAR(K.at<double>(1, 1), truth.fy, 0.005 * truth.fy) << what;
    EXPECT_NEAR(K.at<double>(0, 2), truth.cx, 2.0) << what;
    EXPECT_NEAR(K.at<double>(1, 2), truth.cy, 2.0) << what;
}

// A file that does not load gives an empty matrix instead of an exception. Callers catch that
// through a check of the size or the element count before they read any element.
cv::Mat resultMatrix(fs::path const& file, std::string const& key) {
    JSON document;
    if (!document.load(file.string())) return cv::Mat();
    return document.readMat(key);
}

// The report's reason for each frame it did not keep, by frame number.
std::map<long, std::string> reasons(Json const& report) {
    // A frame missing from this map was kept, or at least not listed as dropped. The tests
    // therefore ask count() before at(), which would throw, and put the word "kept" in its place
    // so that a failure message reads well. If a frame were listed twice, the later entry would
    // win.
    std::map<long, std::string> byFrame;
    for (Json const& entry : report["notKept"]) byFrame[entry["frame"].get<long>()] = entry["reason"];
    return byFrame;
}

// ---------------------------------------------------------------------------------------------
// The bundled sample, single camera: accuracy, the frames it must reject, and every file

class SampleRun : public ::testing::Test {
protected:
    // googletest calls this once before the first SampleRun test, so the four tests share one run
    // of the tool and read its files without changing them. Nothing is checked here: a failed run
    // shows in the ASSERT on run.exitCode that opens each test. The 15 of --max_views and the 2 of
    // --undistort come back as expected numbers in those tests.
    static void SetUpTestSuite() {
        out = scratch() / "single";
        fs::create_directories(out);
        run = batch({"--video", (sample() / "sample.avi").string(), "--quiet", "--max_views", "15", "--undistort", "2",
                     "--output", (out / "cam").string(), "--export_opencv", (out / "cam.yml").string(), "--export_ros",
                     (out / "cam.yaml").string()});
    }
    // Static because SetUpTestSuite is static and runs before a fixture object exists, while
    // googletest builds a new object for each test.
    static fs::path out;
    static testsupport::ProgramRun run;
};
fs::path SampleRun::out;
testsupport::ProgramRun SampleRun::run;

TEST_F(SampleRun, FindsTheCameraAndRejectsTheBlurredAndRepeatedFrames) {
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
    EXPECT_EQ(run.errors, "");  // --quiet, and no progress bar when standard error is not a terminal
    // Copies the "single" part out of the parsed document, which is a temporary and gone at the
    // end of the statement.
    const Json manifest = readJson(sample() / "sample.json")["single"];
    expectCameraNear(resultMatrix(out / "cam.json", "cameraMatrix"), truthOf(manifest["camera"]), "sample");

    const Json report = readJson(out / "cam.report.json");
    const std::map<long, std::string> why = reasons(report);
    // The manifest says which frames were rendered blurred or repeated, so the expected reason for
    // each comes from the footage, not from the tool.
    for (long frame : manifest["blurred"]) EXPECT_EQ(why.count(frame) ? why.at(frame) : "kept", "blurred") << frame;
    for (long frame : manifest["repeated"]) EXPECT_EQ(why.count(frame) ? why.at(frame) : "kept", "repeat") << frame;
    for (Json const& entry : report["notKept"]) {
        // The detail has to carry the measurement behind the decision. Only the fixed part of the
        // wording is compared, since the numbers depend on the frame.
        if (entry["reason"] == "repeat") {
            EXPECT_NE(entry["detail"].get<std::string>().find(" px from its place in frame "), std::string::npos);
        }
        if (entry["reason"] == "blurred") {
            EXPECT_NE(entry["detail"].get<std::string>().find("sharpness "), std::string::npos);
        }
    }
    Json const& counts = report["counts"];
    EXPECT_EQ(counts["read"], manifest["frames"]);
    // At least, not exactly: the tool may also reject frames the manifest does not list. The count
    // of kept frames is exact, because --max_views caps it at 15 and the sample has more usable
    // frames than that.
    EXPECT_GE(counts["blurred"].get<size_t>(), manifest["blurred"].size());
    EXPECT_GE(counts["repeats"].get<size_t>(), manifest["repeated"].size());
    EXPECT_EQ(counts["kept"], 15);
    // Each frame read is either detected or reported as "no target". Blurred and repeated frames
    // are counted as detected, so they must not be added again: 100 frames read with 4 lacking the
    // target means 96 detected, however many of those were then dropped.
    EXPECT_EQ(counts["read"].get<long>(),
              counts["detected"].get<long>() +
                  static_cast<long>(std::count_if(report["notKept"].begin(), report["notKept"].end(),
                                                  [](Json const& e) { return e["reason"] == "no target"; })));
    // The summary prints the same counts.
    EXPECT_NE(run.output.find("Frames read: " + std::to_string(counts["read"].get<long>()) +
                              ", detected: " + std::to_string(counts["detected"].get<long>()) +
                              " (found by the second search: " + std::to_string(counts["secondSearch"].get<long>()) +
                              "), rejected as blurred: " + std::to_string(counts["blurred"].get<long>()) +
                              ", rejected as repeats: " + std::to_string(counts["repeats"].get<long>())),
              std::string::npos)
        << run.output;
}

TEST_F(SampleRun, ResultFileIsTheCalibratorsOwnAndTheReportDescribesEveryView) {
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    // The result file as SaveResult writes it: its text, parsed and written again, is the same.
    JSON document;
    // Loading the file and serialising it again has to give the same text byte for byte. A
    // different key order, indentation or number format in the tool's writer would break this even
    // if the values were equal.
    ASSERT_TRUE(document.load((out / "cam.json").string()));
    EXPECT_EQ(document.toJson(), readText(out / "cam.json"));
    EXPECT_EQ(document.readInt("sensor"), 0);
    EXPECT_EQ(document.readInt("imgWidth"), 640);
    // The file holds the full set of 14 coefficients, although the rational model solves fewer of
    // them; the ROS export of the same run carries 8.
    EXPECT_EQ(document.readMat("distCoefs").cols, 14);

    const Json report = readJson(out / "cam.report.json");
    EXPECT_NEAR(report["rms"].get<double>(), document.readDouble("error"), 1e-6);
    ASSERT_EQ(report["views"].size(), 15u);
    for (Json const& view : report["views"]) {
        EXPECT_TRUE(view.contains("frame"));
        EXPECT_GT(view["rms"].get<double>(), 0.0);
        EXPECT_LT(view["rms"].get<double>(), 0.2);
    }
    // Stand for the whole set: the four intrinsics and the first and last radial coefficient of
    // the rational model. A deviation above zero shows that the parameter was really solved for.
    for (char const* name : {"fx", "fy", "cx", "cy", "k1", "k6"}) {
        EXPECT_GT(report["standardDeviations"][name].get<double>(), 0.0) << name;
    }
}

// The page's structure: the verdict first, a parameter table, and figures whose files lie beside
// the page and decode; every picture the report lists is on the page.
void expectPageWithLoadingFigures(fs::path const& html, Json const& report) {
    // Shared by the single-camera and the stereo test, since both reports keep their verdict under
    // the same key. Its ASSERTs leave this helper only, not the test that called it.
    const std::string page = readText(html);
    ASSERT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    size_t const body = page.find("<body>");
    ASSERT_NE(body, std::string::npos);
    const std::string level = report["verdict"]["level"];
    // The tag <body> has 6 characters and a line break follows it, so the verdict paragraph has to
    // start exactly 7 characters after `body`. Anything put between them, even a blank line, fails
    // this check.
    EXPECT_EQ(page.find("<p class=\"verdict-line " + level + "\"><strong>Calibration verdict: " + level, body),
              body + 7)
        << "the verdict is not the page's first line";
    EXPECT_NE(page.find("<table class=\"parameters\">"), std::string::npos);
    EXPECT_NE(page.find("</html>"), std::string::npos);
    std::set<std::string> shown;
    // Walks through the image tags by plain text search. The searched text `<img src="` is 10
    // characters long, hence the file name starts at `at + 10` and runs to the next quote. A tag
    // with another attribute before src would not be found here.
    for (size_t at = page.find("<img src=\""); at != std::string::npos; at = page.find("<img src=\"", at + 1)) {
        size_t const start = at + 10, end = page.find('"', start);
        ASSERT_NE(end, std::string::npos);
        const std::string file = page.substr(start, end - start);
        shown.insert(file);
        // The names on the page are relative to the page itself, so the page and its figures can
        // be moved together.
        const fs::path path = html.parent_path() / file;
        EXPECT_TRUE(fs::exists(path)) << file;
        // imread does not throw on a damaged or missing file but returns an empty image, so
        // emptiness is what shows a figure that does not decode.
        EXPECT_FALSE(cv::imread(path.string()).empty()) << file << " does not decode";
    }
    // The check in the other direction: a .png the report lists has to be on the page. Listed
    // files of other kinds, such as JSON or YAML, are skipped.
    for (Json const& file : report["files"]) {
        const fs::path path = file.get<std::string>();
        if (path.extension() == ".png") {
            EXPECT_EQ(shown.count(path.filename().string()), 1u) << path;
        }
    }
}

TEST_F(SampleRun, TheReportSaysWhetherToTrustTheCalibration) {
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    const Json report = readJson(out / "cam.report.json");
    // The verdict first, with its reasons; the summary starts with it.
    ASSERT_TRUE(report.contains("verdict"));
    // The Json alias sorts its keys, so `report` cannot tell what was written first. The text is
    // parsed again with ordered_json, which keeps the order of the file.
    EXPECT_EQ(nlohmann::ordered_json::parse(readText(out / "cam.report.json")).begin().key(), "verdict");
    const std::string level = report["verdict"]["level"];
    EXPECT_TRUE(level == "good" || level == "usable" || level == "poor") << level;
    EXPECT_FALSE(report["verdict"]["reasons"].empty());
    // Finding the text at position 0 with rfind means the output starts with it, so nothing may be
    // printed ahead of the verdict.
    EXPECT_EQ(run.output.rfind("Calibration verdict: " + level, 0), 0u) << run.output;
    // The projection uncertainty and the cross-validation over the central image.
    EXPECT_GT(report["uncertainty"]["medianPx"].get<double>(), 0.0);
    EXPECT_LT(report["uncertainty"]["medianPx"].get<double>(), 0.3);
    // A relation that holds whatever the footage is: the worst value over the image cannot be
    // below the median.
    EXPECT_GE(report["uncertainty"]["worstPx"].get<double>(), report["uncertainty"]["medianPx"].get<double>());
    EXPECT_EQ(report["crossValidation"]["splits"], 6);
    EXPECT_LT(report["crossValidation"]["medianPx"].get<double>(), 0.3);
    EXPECT_GT(report["coverage"]["coveredShare"].get<double>(), 0.5);
    EXPECT_TRUE(report["modelValidity"].contains("validOverFrame"));
    // Every parameter with its deviation beside its value.
    ASSERT_EQ(report["parameters"].size(), 18u);  // fx fy cx cy and the 14 coefficients
    EXPECT_EQ(report["parameters"][0]["name"], "fx");
    // The deviation appears twice in the report, in the table and under its own key. The tolerance
    // is a millionth of the value, so it suits small and large deviations alike.
    EXPECT_NEAR(report["parameters"][0]["deviation"].get<double>(), report["standardDeviations"]["fx"].get<double>(),
                1e-6 * report["standardDeviations"]["fx"].get<double>());
    // Index 17 is the last of the 18 entries, 4 intrinsics followed by 14 coefficients. A
    // parameter that was not solved has null as its deviation; a 0 would read as perfectly known.
    EXPECT_TRUE(report["parameters"][17]["deviation"].is_null());  // tauY: not solved by the rational model
    EXPECT_NE(run.output.find("fx "), std::string::npos);
    EXPECT_NE(run.output.find(" +/- "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Projection uncertainty: median "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Cross-validation: halves differ by "), std::string::npos) << run.output;
    for (char const* figure : {"cam.uncertainty.png", "cam.crossvalidation.png", "cam.thumbnails.png"}) {
        // The report lists files with the path given to --output in front, so the search uses the
        // full path, not the bare name.
        EXPECT_NE(std::find(report["files"].begin(), report["files"].end(), (out / figure).string()),
                  report["files"].end())
            << figure;
    }
    expectPageWithLoadingFigures(out / "cam.report.html", report);
}

TEST_F(SampleRun, PicturesPageAndExportsAreWrittenBesideTheResult) {
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    for (char const* figure : {"undistorted-1", "undistorted-2"}) {
        // The pictures are numbered from 1, and --undistort 2 gives two of them. A picture that is
        // missing or does not decode has size 0 x 0 and fails the size check.
        const cv::Mat image = cv::imread((out / ("cam." + std::string(figure) + ".png")).string());
        EXPECT_EQ(image.size(), cv::Size(640, 480)) << figure;
    }
    // The maps are drawn large enough for their text to be read.
    for (char const* figure : {"uncertainty", "crossvalidation", "coverage", "residuals", "distortion", "views"}) {
        const cv::Mat image = cv::imread((out / ("cam." + std::string(figure) + ".png")).string());
        EXPECT_GE(image.cols, 960) << figure;
    }
    const std::string page = readText(out / "cam.report.html");
    for (char const* figure : {"cam.uncertainty.png", "cam.crossvalidation.png", "cam.coverage.png",
                               "cam.residuals.png", "cam.views.png", "cam.distortion.png", "cam.thumbnails.png"}) {
        EXPECT_NE(page.find(std::string("src=\"") + figure + "\""), std::string::npos) << figure;
    }
    // The page has to work offline and on its own: no script, and not even the text "http", which
    // rules out links and outside resources in one search.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("http"), std::string::npos);

    cv::FileStorage opencv((out / "cam.yml").string(), cv::FileStorage::READ);
    ASSERT_TRUE(opencv.isOpened());
    cv::Mat K, dist;
    opencv["camera_matrix"] >> K;
    opencv["distortion_coefficients"] >> dist;
    // Exactly zero, with no tolerance: the export has to write enough digits for each double to be
    // read back unchanged and equal to the value in the result file.
    EXPECT_EQ(cv::norm(K, resultMatrix(out / "cam.json", "cameraMatrix")), 0.0);
    EXPECT_EQ(dist.cols, 14);
    EXPECT_EQ(static_cast<int>(opencv["image_width"]), 640);
    EXPECT_EQ(static_cast<int>(opencv["image_height"]), 480);
    EXPECT_GT(static_cast<double>(opencv["rms"]), 0.0);

    // The ROS file is plain YAML; OpenCV's reader takes it once given the directive it wants.
    const std::string ros = "%YAML:1.0\n" + readText(out / "cam.yaml");
    // MEMORY makes OpenCV take the string as the document itself, not as a file name. With no file
    // extension to go by, the format is given too.
    cv::FileStorage yaml(ros, cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_YAML);
    ASSERT_TRUE(yaml.isOpened());
    EXPECT_EQ(static_cast<int>(yaml["image_width"]), 640);
    EXPECT_EQ(static_cast<int>(yaml["image_height"]), 480);
    // The camera takes its name from the last part of --output, which is "cam" in this run.
    EXPECT_EQ(static_cast<std::string>(yaml["camera_name"]), "cam");
    EXPECT_EQ(static_cast<std::string>(yaml["distortion_model"]), "rational_polynomial");
    // Each matrix is written as rows, cols and a flat list of numbers, and the list has to hold
    // rows times cols entries: 12 for the 3 x 4 projection matrix. The first element is spelled
    // out as a std::tuple so that the type of the braced ones after it can be deduced.
    for (auto const& [key, rows, cols] : {std::tuple{"camera_matrix", 3, 3},
                                          {"distortion_coefficients", 1, 8},
                                          {"rectification_matrix", 3, 3},
                                          {"projection_matrix", 3, 4}}) {
        const cv::FileNode node = yaml[key];
        EXPECT_EQ(static_cast<int>(node["rows"]), rows) << key;
        EXPECT_EQ(static_cast<int>(node["cols"]), cols) << key;
        EXPECT_EQ(node["data"].size(), static_cast<size_t>(rows * cols)) << key;
    }
    // The data lie row by row, so entry 0 is fx. The small tolerance leaves room for rounding in
    // the decimal text.
    EXPECT_NEAR(static_cast<double>(yaml["camera_matrix"]["data"][0]), K.at<double>(0, 0), 1e-9);
}

// On a terminal the frames done are drawn as a bar, redrawn in place, and the line is ended.
// (`script` gives the tool a terminal; bsdutils, an essential Debian package.)
TEST(BatchProgress, BarOnATerminalOnly) {
    // `script` takes the command as one string for a shell, so the paths are put in single quotes
    // to survive spaces. A path that itself holds a single quote would break the command.
    const std::string command = std::string(LENSQUIRE_BATCH_BINARY) + " --video '" +
                                (sample() / "sample.avi").string() + "' --max_views 5 --output '" +
                                (scratch() / "terminal").string() + "'";
    // The option e passes on the tool's exit status; without it `script` would report its own and
    // the check below would prove nothing. The typescript file is not wanted, so it goes to
    // /dev/null.
    auto const run = testsupport::runProgram({"script", "-qec", command, "/dev/null"}, RUN_LIMIT);
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
    const std::string total = std::to_string(readJson(sample() / "sample.json")["single"]["frames"].get<int>());
    // The bar goes to the terminal, and `script` copies whatever reaches the terminal to its own
    // standard output, so it is looked for in run.output and not in run.errors. The finished bar
    // is 40 marks wide and follows a carriage return, which is what redraws it in place.
    EXPECT_NE(run.output.find("\r[" + std::string(40, '#') + "] " + total + "/" + total + " frames"), std::string::npos)
        << run.output;
    // The bar also has to have been drawn after the first frame, not just once at the end.
    EXPECT_NE(run.output.find("] 1/" + total + " frames"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Image folders

// Renders the poses into numbered PNG files of a new folder.
fs::path imageFolder(std::string const& name, testsupport::TargetRenderer const& renderer,
                     std::vector<testsupport::Pose> const& poses) {
    const fs::path folder = scratch() / name;
    fs::create_directories(folder);
    for (size_t i = 0; i < poses.size(); ++i) {
        char file[32];
        // Zero padding makes the order of the names the order of the poses: without it view10
        // would sort before view2.
        std::snprintf(file, sizeof file, "view%03zu.png", i);
        cv::imwrite((folder / file).string(), renderer.render(poses[i]).image);
    }
    return folder;
}

// 1280 x 720 pictures with no size options: the working size is theirs, and the camera found is
// theirs to 0.1 %; brought to 640 x 480 by --width and --height (scaled by the larger factor to
// cover it, the excess cut off equally on both sides), the camera is the one that picture sees,
// and a warning says what was cut.
struct HdWorkingSize {
    // Used in the test's name and in the name of its output, so it has to be unique and made of
    // letters and digits.
    std::string name;
    std::vector<std::string> sizeOptions;
    cv::Size working;
    double focalShare;    // fx and fy within this share of the truth
    std::string warning;  // part of the warning line; empty: standard error holds no warning
};

// googletest finds this overload by the argument's type and prints the name in its messages
// instead of the bytes of the struct. The PrintTo functions further down serve the other parameter
// types in the same way.
void PrintTo(HdWorkingSize const& hd, std::ostream* out) { *out << hd.name; }

// Computes the intrinsics of the scaled and cropped picture from those of the original. For a 1280
// x 720 frame and a working size of 640 x 480 the scale is the larger of 0.5 and 0.6667, the
// covering size 853 x 480, and 106 columns are cut on the left. If both sizes are equal the scale
// is 1, nothing is cut and K comes back as it was.
Truth seenAtWorkingSize(cv::Matx33d const& K, cv::Size frame, cv::Size working) {
    double const scale =
        std::max(static_cast<double>(working.width) / frame.width, static_cast<double>(working.height) / frame.height);
    // The cast drops the fraction, so 853.33 becomes 853. The max keeps a product that lands just
    // under a whole number, such as 479.99, from making the picture one pixel smaller than the
    // working size.
    const cv::Size covering(std::max(working.width, static_cast<int>(scale * frame.width)),
                            std::max(working.height, static_cast<int>(scale * frame.height)));
    // The scales come from the rounded covering size, because that is what the picture really has:
    // 853 / 1280 is 0.66641, slightly less than the 0.66667 used vertically.
    double const sx = static_cast<double>(covering.width) / frame.width;
    double const sy = static_cast<double>(covering.height) / frame.height;
    // The division is between integers, so an odd excess rounds down: 213 surplus columns give a
    // cut of 106, not 106.5.
    double const cutX = (covering.width - working.width) / 2, cutY = (covering.height - working.height) / 2;
    // Whole coordinates are pixel centres, so the half pixel is added before scaling and taken off
    // afterwards. A cx of 639.5 becomes 640 * 853 / 1280 - 0.5 - 106 = 320. Scaling 639.5 directly
    // would be off by a fraction of a pixel.
    return {K(0, 0) * sx, K(1, 1) * sy, (K(0, 2) + 0.5) * sx - 0.5 - cutX, (K(1, 2) + 0.5) * sy - 0.5 - cutY};
}

class BatchHdImages : public ::testing::TestWithParam<HdWorkingSize> {};

TEST_P(BatchHdImages, CameraAsTheWorkingSizeSeesIt) {
    HdWorkingSize const& hd = GetParam();
    const testsupport::TargetRenderer renderer(testsupport::typicalHdCamera());
    // Static, so the 24 pictures are rendered by whichever case runs first and both cases
    // calibrate the same folder.
    static const fs::path folder =
        imageFolder("hd", renderer, testsupport::randomPoses(renderer.camera(), renderer.layout(), 24, 21));
    const fs::path output = scratch() / ("hd-result-" + hd.name);
    std::vector<std::string> args{"--images", folder.string(), "--max_views", "15", "--output", output.string()};
    args.insert(args.end(), hd.sizeOptions.begin(), hd.sizeOptions.end());
    auto const run = batch(args);
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
    const Truth truth = seenAtWorkingSize(renderer.camera().K, renderer.camera().imageSize, hd.working);
    const cv::Mat K = resultMatrix(output.string() + ".json", "cameraMatrix");
    expectCameraNear(K, truth, hd.name);
    // Tighter than expectCameraNear for pictures at their own size, 0.1 % against 0.5 %. For the
    // scaled case both limits are the same.
    EXPECT_NEAR(K.at<double>(0, 0), truth.fx, hd.focalShare * truth.fx);
    EXPECT_NEAR(K.at<double>(1, 1), truth.fy, hd.focalShare * truth.fy);
    JSON document;
    ASSERT_TRUE(document.load(output.string() + ".json"));
    EXPECT_EQ(document.readInt("imgWidth"), hd.working.width);
    EXPECT_EQ(document.readInt("imgHeight"), hd.working.height);
    const Json report = readJson(output.string() + ".report.json");
    // For an image folder each view in the report carries the name of its picture, which here
    // starts with "view".
    EXPECT_EQ(report["views"][0]["file"].get<std::string>().substr(0, 4), "view");
    EXPECT_GE(report["counts"]["kept"].get<int>(), 10);
    if (hd.warning.empty()) {
        EXPECT_EQ(run.errors.find("warning"), std::string::npos) << run.errors;
    } else {
        EXPECT_NE(run.errors.find("lensquire-batch: warning: frames of 1280 x 720 " + hd.warning), std::string::npos)
            << run.errors;
    }
    // A line a stage on standard error, in order, after the scan.
    const std::string lines = "\n" + run.errors;
    size_t at = 0;
    for (char const* stage : {"Fetching the ", "Solving the camera from ", "Writing ", "Assessing the calibration",
                              "Drawing the figures", "Writing the report", "Putting the "}) {
        // Each search starts where the previous stage was found, so a stage that is present but
        // out of order fails as well as a missing one. The run is made without --quiet, which is
        // why these lines are expected.
        at = lines.find(std::string("\n") + stage, at);
        ASSERT_NE(at, std::string::npos) << stage << "\n" << run.errors;
    }
}

// The numbers in the second warning follow from the sizes: 480 / 720 is 0.6667, 1280 times that is
// 853, and cutting 853 to 640 removes 213 columns, 25.0 % of the width.
INSTANTIATE_TEST_SUITE_P(
    Batch, BatchHdImages,
    ::testing::Values(HdWorkingSize{"OwnSize", {}, {1280, 720}, 0.001, ""},
                      HdWorkingSize{"GivenSize",
                                    {"--width", "640", "--height", "480"},
                                    {640, 480},
                                    0.005,
                                    "are scaled by 0.6667 to 853 x 480 and cut to the working size 640 x 480: "
                                    "25.0 % of the width is cut off"}),
    [](const ::testing::TestParamInfo<HdWorkingSize>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// What users bring: a portrait video, a handful of photos, clutter beside the sheet

// A portrait video with no size options: the result is the portrait camera's, nothing cut away.
TEST(BatchUserData, PortraitVideoAtItsOwnSize) {
    testsupport::Camera camera = testsupport::typicalWebcam();
    // The principal point is the centre of a 480 x 640 picture counted in pixel centres: (480 - 1)
    // / 2 = 239.5 and (640 - 1) / 2 = 319.5. K and the image size have to be changed together; the
    // distortion stays the webcam's.
    camera.K = cv::Matx33d(600, 0, 239.5, 0, 600, 319.5, 0, 0, 1);
    camera.imageSize = {480, 640};
    const testsupport::TargetRenderer renderer(camera);
    const fs::path video = scratch() / "portrait.avi";
    testsupport::writeVideo(video.string(), testsupport::renderFrames(
                                                renderer, testsupport::randomPoses(camera, renderer.layout(), 14, 31)));
    const fs::path output = scratch() / "portrait-result";
    auto const run = batch({"--video", video.string(), "--quiet", "--output", output.string()});
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
    // Stronger than it looks: --quiet silences progress and stage lines but not warnings, so an
    // empty standard error also shows that the tool did not scale or cut the frames.
    EXPECT_EQ(run.errors, "");
    JSON document;
    ASSERT_TRUE(document.load(output.string() + ".json"));
    EXPECT_EQ(document.readInt("imgWidth"), 480);
    EXPECT_EQ(document.readInt("imgHeight"), 640);
    expectCameraNear(document.readMat("cameraMatrix"), {600, 600, 239.5, 319.5}, "portrait");
    EXPECT_GE(readJson(output.string() + ".report.json")["counts"]["kept"].get<int>(), 10);
}

// Seven JPEG photos as a phone gives them: six of varied sharpness, all usable, and one badly
// blurred. A folder keeps the six (sharp on an absolute measure, not against the set's median)
// and calls none a repeat; --keep_all keeps the seventh too.
TEST(BatchUserData, PhotoFolderKeepsEverySharpPhoto) {
    const testsupport::TargetRenderer renderer(testsupport::typicalWebcam());
    const std::vector<testsupport::Pose> poses = testsupport::randomPoses(renderer.camera(), renderer.layout(), 7, 41);
    // One blur per photo, in the order of the poses. The last, 4.0, is the one to be rejected, and
    // its index 6 gives the name photo6.jpg expected below.
    double const blur[] = {0, 0.3, 0.6, 0.8, 1.0, 1.1, 4.0};
    const fs::path folder = scratch() / "photos";
    fs::create_directories(folder);
    for (size_t i = 0; i < poses.size(); ++i) {
        testsupport::RenderOptions options;
        options.blurSigma = blur[i];
        options.noiseSigma = 1;
        // Another seed for each photo, so that no two share the same noise, yet the same on each
        // run of the test.
        options.seed = static_cast<unsigned>(i + 1);
        cv::imwrite((folder / ("photo" + std::to_string(i) + ".jpg")).string(),
                    renderer.render(poses[i], options).image, {cv::IMWRITE_JPEG_QUALITY, 85});
    }
    for (bool const keepAll : {false, true}) {
        SCOPED_TRACE(keepAll ? "--keep_all" : "default");
        // The two runs read the same photos but write under different names, so the second does
        // not overwrite what the first left.
        const fs::path output = scratch() / (keepAll ? "photos-all" : "photos-result");
        std::vector<std::string> args{"--images", folder.string(), "--quiet", "--output", output.string()};
        if (keepAll) args.push_back("--keep_all");
        auto const run = batch(args);
        ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
        const Json report = readJson(output.string() + ".report.json");
        Json const& counts = report["counts"];
        // The blurred photo is still detected; it is dropped afterwards for its sharpness. That is
        // why --keep_all changes the kept and blurred counts but not this one.
        EXPECT_EQ(counts["detected"], 7);
        EXPECT_EQ(counts["kept"], keepAll ? 7 : 6);
        EXPECT_EQ(counts["repeats"], 0);
        EXPECT_EQ(counts["blurred"], keepAll ? 0 : 1);
        if (!keepAll) {
            ASSERT_EQ(report["notKept"].size(), 1u);
            EXPECT_EQ(report["notKept"][0]["file"], "photo6.jpg");
            EXPECT_EQ(report["notKept"][0]["reason"], "blurred");
        }
        expectCameraNear(resultMatrix(output.string() + ".json", "cameraMatrix"), {600, 600, 319.5, 239.5}, "photos");
    }
}

// Dark blots just beside the sheet, which make OpenCV's plain search miss a quarter of the frames,
// are strays off the grid's lattice to the tool's search: it finds every frame itself, the second
// search has none left to add, the counts say so, and the camera stays right.
TEST(BatchUserData, BlotsBesideTheSheetNeedNoSecondSearch) {
    const testsupport::TargetRenderer renderer(testsupport::typicalWebcam());
    const fs::path folder = scratch() / "clutter";
    fs::create_directories(folder);
    // A fixed seed, so the blots fall in the same places on each run and a failure can be
    // repeated.
    cv::RNG random(3);
    int number = 0;
    for (testsupport::Pose const& pose : testsupport::randomPoses(renderer.camera(), renderer.layout(), 40, 9)) {
        testsupport::RenderedView view = renderer.render(pose);
        const cv::Rect grid = cv::boundingRect(std::vector<cv::Point2f>(view.centres.begin(), view.centres.end()));
        // `clear` is the box around the circle centres grown by 10 pixels on each side, and `near`
        // is that grown by another 25. Blots are centred in the band between the two, 10 to 35
        // pixels outside the box.
        const cv::Rect clear(grid.x - 10, grid.y - 10, grid.width + 20, grid.height + 20);
        const cv::Rect near(clear.x - 25, clear.y - 25, clear.width + 50, clear.height + 50);
        for (int k = 0; k < 12; ++k) {
            const cv::Point at(random.uniform(near.x, near.x + near.width),
                               random.uniform(near.y, near.y + near.height));
            // Of the 12 random points a view gets, those inside `clear` are dropped and not drawn
            // again, so the number of blots varies from view to view. The upper bound of an
            // integer uniform() is exclusive: the radii are 3 to 7.
            if (!clear.contains(at))
                cv::circle(view.image, at, random.uniform(3, 8), cv::Scalar(20, 20, 20), -1, cv::LINE_AA);
        }
        char file[32];
        std::snprintf(file, sizeof file, "view%03d.png", number++);
        cv::imwrite((folder / file).string(), view.image);
    }
    const fs::path output = scratch() / "clutter-result";
    auto const run = batch({"--images", folder.string(), "--quiet", "--output", output.string()});
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
    const Json report = readJson(output.string() + ".report.json");
    long const second = report["counts"]["secondSearch"].get<long>();
    EXPECT_EQ(report["counts"]["detected"], 40);
    EXPECT_EQ(second, 0);
    // The flag is looked up with a default because a view may lack it. The views flagged, the
    // count in the report and the printed summary all have to agree.
    EXPECT_EQ(std::count_if(report["views"].begin(), report["views"].end(),
                            [](Json const& v) { return v.value("secondSearch", false); }),
              second);
    EXPECT_NE(run.output.find("(found by the second search: " + std::to_string(second) + ")"), std::string::npos);
    expectCameraNear(resultMatrix(output.string() + ".json", "cameraMatrix"), {600, 600, 319.5, 239.5}, "clutter");
}

// Refinement on views near the camera, all tilted towards the same side, of a sheet with large
// circles: the centroids of the imaged circles are biased, which pulls the focal lengths and the
// principal point off. Each case is a family of such views; refining the centres must at least
// halve the error of fx, fy, cx and cy against the truth. The views are rendered finely enough
// that the renderer's own sampling error stays far below the bias; every circle is whole in the
// frame, some near its edge.
struct TiltedViews {
    // Names the folders and the test, and decides in BatchRefinement whether the shared samples
    // are used. It therefore has to be unique among the cases.
    std::string name;
    unsigned seed;            // 0: a fixed sweep over the middle of the image instead of random places
    // Lower and upper limit of each angle. The sweep of seed 0 reads only the lower one and adds 0
    // to 15 degrees itself, so its upper limits describe the result but do not steer it.
    double yaw[2], pitch[2];  // degrees
};

// Draws candidate poses and keeps those with the whole grid in the frame until it has COUNT of
// them. It can return fewer if the attempts run out, so the test checks the number before it goes
// on.
std::vector<testsupport::Pose> tiltedPoses(testsupport::TargetRenderer const& renderer, TiltedViews const& views) {
    constexpr size_t COUNT = 30;
    constexpr double INK_CLEARANCE = 2;  // pixels between every circle and the frame's edge
    testsupport::Camera const& camera = renderer.camera();
    // The layout gives the radius as a share of hdist, and the multiplication brings it to the
    // units of the object points. Without it the outlines below would have the wrong size.
    double const radius = renderer.layout().circleRadius * renderer.layout().hdist;
    std::vector<cv::Point3d> outlines;
    for (cv::Point3d const& centre : renderer.objectPoints()) {
        // 32 points on each circle's edge, one every 11.25 degrees. Testing the centres alone
        // would let through circles the frame cuts, whose centroid is shifted by the cut and not
        // by the tilt.
        for (int k = 0; k < 32; ++k) {
            double const a = 2 * CV_PI * k / 32;
            outlines.emplace_back(centre.x + radius * std::cos(a), centre.y + radius * std::sin(a), 0.0);
        }
    }
    // Pixel centres are whole numbers, so a picture 640 wide spans -0.5 to 639.5. Two pixels in
    // from there is 1.5 to 637.5, which is what a start of 2 - 0.5 and a width of 640 - 4 give.
    const cv::Rect2d inner(INK_CLEARANCE - 0.5, INK_CLEARANCE - 0.5, camera.imageSize.width - 2 * INK_CLEARANCE,
                           camera.imageSize.height - 2 * INK_CLEARANCE);
    // Circles close to the edge stay in: their ink is whole in the frame, the paper around them not.
    auto const clear = [&](testsupport::Pose const& pose) {
        if (!renderer.gridInside(pose)) return false;
        std::vector<cv::Point2d> image;
        // The outline is projected with the camera's distortion, since the lens can push a circle
        // near the edge over it.
        cv::projectPoints(outlines, pose.rvec, pose.tvec, camera.K, camera.distCoeffs, image);
        return std::all_of(image.begin(), image.end(), [&](const cv::Point2d& p) { return inner.contains(p); });
    };
    std::vector<testsupport::Pose> poses;
    cv::RNG random(views.seed);
    // The bound on i ends the search for ranges in which hardly a pose fits the frame; the loop
    // would otherwise not finish.
    for (int i = 0; poses.size() < COUNT && i < 4000; ++i) {
        cv::Point2d at;
        double yaw, pitch, roll;
        if (views.seed == 0) {
            // Walks over 5 columns and 4 rows of places, x from 200 to 440 and y from 170 to 305.
            // The steps 7 and 5 share no factor with 16, so each angle passes through all 16
            // offsets, and the places, angles and rolls repeat at different periods. For limits of
            // 20 and 15 degrees, i = 1 gives the place (260, 170), yaw 27, pitch 20 and roll -30.
            at = {200.0 + (i % 5) * 60, 170.0 + ((i / 5) % 4) * 45};
            yaw = views.yaw[0] + (i * 7) % 16;
            pitch = views.pitch[0] + (i * 5) % 16;
            roll = (i % 7) * 15 - 45;
        } else {
            // The middle of the grid is aimed at the inner 80 % of the picture. Candidates that
            // stick out of the frame are sorted out by `clear` below.
            at = {random.uniform(0.1, 0.9) * (camera.imageSize.width - 1),
                  random.uniform(0.1, 0.9) * (camera.imageSize.height - 1)};
            yaw = random.uniform(views.yaw[0], views.yaw[1]);
            pitch = random.uniform(views.pitch[0], views.pitch[1]);
            roll = random.uniform(-10.0, 10.0);
        }
        const testsupport::Pose pose = testsupport::poseAt(camera, renderer.layout(), at, 0.36, yaw, pitch, roll);
        if (clear(pose)) poses.push_back(pose);
    }
    return poses;
}

void PrintTo(TiltedViews const& views, std::ostream* out) { *out << views.name; }

// The sheet of large circles through the webcam, rendered finely (8 x 8 samples a pixel).
testsupport::TargetRenderer const& refinementRenderer() {
    // Built once and shared by the refinement tests, so poses, samples and finished pictures come
    // from the same camera and the same sheet.
    static const testsupport::TargetRenderer renderer = [] {
        testsupport::SheetLayout layout;
        layout.circleRadius = 0.4;
        return testsupport::TargetRenderer(testsupport::typicalWebcam(), layout);
    }();
    return renderer;
}
// Has to be the same in sampled() and in the supersampling option given to finish(), because the
// samples made by the one are what the other turns into a picture.
constexpr int FINE_SAMPLING = 8;

// A family's poses and their samples before blur and noise; the family the disturbed views are
// made of too is sampled once (SHARED_FAMILY), every other one when it is asked for.
struct SampledFamily {
    // Two parallel lists: samples[i] was taken at poses[i], and finish() needs both of the same
    // index.
    std::vector<testsupport::Pose> poses;
    std::vector<cv::Mat> samples;
};
const TiltedViews SHARED_FAMILY{"RightNearBottomFar", 6, {25, 40}, {20, 35}};

SampledFamily sampleFamily(TiltedViews const& views) {
    SampledFamily family;
    family.poses = tiltedPoses(refinementRenderer(), views);
    for (testsupport::Pose const& pose : family.poses) {
        family.samples.push_back(refinementRenderer().sampled(pose, FINE_SAMPLING));
    }
    return family;
}

// Sampled at the first call and kept until the program ends. One case of BatchRefinement and the
// four disturbed cases use it, and whichever runs first pays for the sampling.
SampledFamily const& sharedFamily() {
    static const SampledFamily family = sampleFamily(SHARED_FAMILY);
    return family;
}

class BatchRefinement : public ::testing::TestWithParam<TiltedViews> {};

TEST_P(BatchRefinement, HalvesTheFocalLengthAndPrincipalPointErrors) {
    TiltedViews const& views = GetParam();
    testsupport::TargetRenderer const& renderer = refinementRenderer();
    testsupport::Camera const& camera = renderer.camera();
    // `own` stays empty for the shared family so that its samples are not made a second time. The
    // reference below then points to the static family or to `own`, and both outlive its use. The
    // choice goes by name: another case given the shared name would silently run on the shared
    // poses.
    const SampledFamily own = views.name == SHARED_FAMILY.name ? SampledFamily() : sampleFamily(views);
    SampledFamily const& family = views.name == SHARED_FAMILY.name ? sharedFamily() : own;
    std::vector<testsupport::Pose> const& poses = family.poses;
    // tiltedPoses gives up after its limit of attempts, and a shorter family would make the error
    // comparison below mean something else.
    ASSERT_EQ(poses.size(), 30u);
    const fs::path folder = scratch() / ("tilted-" + views.name);
    fs::create_directories(folder);
    testsupport::RenderOptions fine;
    fine.supersampling = FINE_SAMPLING;
    for (size_t i = 0; i < poses.size(); ++i) {
        char file[32];
        std::snprintf(file, sizeof file, "view%03zu.png", i);
        cv::imwrite((folder / file).string(), renderer.finish(family.samples[i], poses[i], fine).image);
    }

    const fs::path output = scratch() / ("tilted-" + views.name + "-result");
    // --max_views equals the number of pictures, so the limit drops none of them and the bias of
    // the whole family reaches the solve.
    auto const run = batch({"--images", folder.string(), "--refine", "--max_views", "30", "--output", output.string()});
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
    const Json report = readJson(output.string() + ".report.json");
    EXPECT_GE(report["counts"]["kept"].get<int>(), 15);
    EXPECT_GE(report["refinementRounds"].get<int>(), 1);
    // The report keeps the result of the plain solve beside the refined one, so a single run gives
    // both sides of the comparison.
    EXPECT_LT(report["rms"].get<double>(), report["plainSolve"]["rms"].get<double>());
    Json const& plain = report["plainSolve"]["intrinsics"];
    Json const& refined = report["intrinsics"];
    cv::Matx33d const& K = camera.K;
    const std::map<std::string, double> truth{{"fx", K(0, 0)}, {"fy", K(1, 1)}, {"cx", K(0, 2)}, {"cy", K(1, 2)}};
    for (auto const& [name, value] : truth) {
        double const before = std::abs(plain[name].get<double>() - value);
        double const after = std::abs(refined[name].get<double>() - value);
        // Printed for passing cases too, so that the log shows how much room is left before a
        // limit is crossed.
        std::cout << views.name << " " << name << ": plain error " << before << " px, refined error " << after << " px"
                  << std::endl;
        // Guards the comparison itself: if the plain solve were already nearly exact, halving its
        // error would say nothing about the refinement. With a plain error of 0.30 pixels the
        // refined one may be 0.15 at most.
        EXPECT_GE(before, 0.04) << name << ": the views must bias the plain solve measurably";
        EXPECT_LE(2 * after, before) << name;
    }
}

// The families differ in the signs of yaw and pitch, so the bias pulls in different directions.
// Within one family the signs stay the same: views tilted to opposite sides would let the biases
// cancel out.
INSTANTIATE_TEST_SUITE_P(Batch, BatchRefinement,
                         ::testing::Values(TiltedViews{"MiddleSweepRolled", 0, {20, 35}, {15, 30}}, SHARED_FAMILY,
                                           TiltedViews{"RightNearTopFar", 3, {25, 40}, {-35, -20}},
                                           TiltedViews{"LeftNearBottomFar", 4, {-40, -25}, {20, 35}}),
                         [](const ::testing::TestParamInfo<TiltedViews>& info) { return info.param.name; });

// The same kind of tilted views as users bring them: blurred, noisy, lit unevenly, JPEG at
// quality 60 to 90. Refining must not make fx, fy, cx or cy worse than the plain solve by more
// than that parameter's standard deviation.
struct DisturbedViews {
    // What is done to the pictures of one case. The defaults leave them as rendered, so a case
    // states just what it adds.
    std::string name;
    double blur = 0, noise = 0;
    bool unevenLight = false;
    bool jpeg = false;
};

void PrintTo(DisturbedViews const& views, std::ostream* out) { *out << views.name; }

class BatchRefinementOnUserData : public ::testing::TestWithParam<DisturbedViews> {};

TEST_P(BatchRefinementOnUserData, NoIntrinsicWorseBeyondItsDeviation) {
    DisturbedViews const& views = GetParam();
    testsupport::TargetRenderer const& renderer = refinementRenderer();
    testsupport::Camera const& camera = renderer.camera();
    // The same poses and samples for all four cases, so a difference between their results comes
    // from the disturbance and not from the views.
    std::vector<testsupport::Pose> const& poses = sharedFamily().poses;
    const fs::path folder = scratch() / ("disturbed-" + views.name);
    fs::create_directories(folder);
    for (size_t i = 0; i < poses.size(); ++i) {
        testsupport::RenderOptions options;
        options.supersampling = FINE_SAMPLING;
        options.blurSigma = views.blur;
        options.noiseSigma = views.noise;
        options.seed = static_cast<unsigned>(i + 1);
        cv::Mat image = renderer.finish(sharedFamily().samples[i], poses[i], options).image;
        if (views.unevenLight) {  // from 45 % on the left to full light on the right
            // The gain of column x is 0.45 + 0.55 * x / cols: 0.45 at the left edge, 0.725 in the
            // middle and just under 1 at the right. mul() needs both matrices of one type, hence
            // the way through floats; the conversion back to 8 bits rounds and saturates.
            cv::Mat gain(image.size(), CV_32FC3);
            for (int x = 0; x < image.cols; ++x) gain.col(x).setTo(cv::Scalar::all(0.45 + 0.55 * x / image.cols));
            image.convertTo(image, CV_32FC3);
            image = image.mul(gain);
            image.convertTo(image, CV_8UC3);
        }
        char file[32];
        std::snprintf(file, sizeof file, views.jpeg ? "view%03zu.jpg" : "view%03zu.png", i);
        // The extension decides the format, so the quality affects only the .jpg case. It runs
        // through 60, 70, 80 and 90 as i goes up, giving one set of mixed quality.
        cv::imwrite((folder / file).string(), image, {cv::IMWRITE_JPEG_QUALITY, 60 + static_cast<int>(i % 4) * 10});
    }
    const fs::path output = scratch() / ("disturbed-" + views.name + "-result");
    auto const run =
        batch({"--images", folder.string(), "--refine", "--max_views", "30", "--quiet", "--output", output.string()});
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
    const Json report = readJson(output.string() + ".report.json");
    Json const& plain = report["plainSolve"]["intrinsics"];
    Json const& refined = report["intrinsics"];
    cv::Matx33d const& K = camera.K;
    const std::map<std::string, double> truth{{"fx", K(0, 0)}, {"fy", K(1, 1)}, {"cx", K(0, 2)}, {"cy", K(1, 2)}};
    for (auto const& [name, value] : truth) {
        double const before = std::abs(plain[name].get<double>() - value);
        double const after = std::abs(refined[name].get<double>() - value);
        double const deviation = report["standardDeviations"][name].get<double>();
        std::cout << views.name << " " << name << ": plain error " << before << " px, refined error " << after
                  << " px, deviation " << deviation << " px" << std::endl;
        // Weaker than in BatchRefinement, where the error has to halve: here noise may outweigh
        // the bias. With a plain error of 0.2 pixels and a deviation of 0.3, a refined error of up
        // to 0.5 passes.
        EXPECT_LE(after, before + deviation) << name;
    }
}

// Each case brings one kind of disturbance, except Jpeg, which adds slight noise to the
// compression. A failing name thus points to its cause.
INSTANTIATE_TEST_SUITE_P(Batch, BatchRefinementOnUserData,
                         ::testing::Values(DisturbedViews{"Blurred", 1.2, 0, false, false},
                                           DisturbedViews{"Noisy", 0, 4, false, false},
                                           DisturbedViews{"UnevenLight", 0, 0, true, false},
                                           DisturbedViews{"Jpeg", 0, 1, false, true}),
                         [](const ::testing::TestParamInfo<DisturbedViews>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Stereo pair

TEST(BatchStereo, SamplePairGivesTheBaselineAndResultsTheStereoSolveReads) {
    const Json manifest = readJson(sample() / "sample.json")["stereo"];
    const fs::path output = scratch() / "pair";
    auto const run =
        batch({"--video", (sample() / "left.avi").string(), "--video_right", (sample() / "right.avi").string(),
               "--max_views", "15", "--undistort", "1", "--output", output.string()});
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
    double const baseline = manifest["baseline"];
    cv::Mat T = resultMatrix(output.string() + ".json", "T");
    // The length of the translation between the cameras is the baseline, whatever the direction or
    // sign of T. The element count is checked first because an unreadable file gives an empty
    // matrix.
    ASSERT_EQ(T.total(), 3u);
    EXPECT_NEAR(cv::norm(T), baseline, 0.01 * baseline);
    expectCameraNear(resultMatrix(output.string() + ".json", "cameraMatrix"), truthOf(manifest["leftCamera"]), "left");
    expectCameraNear(resultMatrix(output.string() + ".json", "cameraMatrix2"), truthOf(manifest["rightCamera"]),
                     "right");
    const Json report = readJson(output.string() + ".report.json");
    // In a well rectified pair a point lies on the same row in both pictures, so the remaining
    // vertical offset measures how well the two cameras fit together.
    EXPECT_LT(report["stereo"]["meanVerticalDisparity"].get<double>(), 0.1);
    EXPECT_LT(report["stereo"]["verticalDisparity"]["medianPx"].get<double>(), 0.1);
    // Each camera's assessment, and the pair's verdict first.
    EXPECT_EQ(nlohmann::ordered_json::parse(readText(output.string() + ".report.json")).begin().key(), "verdict");
    for (char const* side : {"left", "right"}) {
        EXPECT_TRUE(report[side].contains("verdict")) << side;
        EXPECT_GT(report[side]["uncertainty"]["medianPx"].get<double>(), 0.0) << side;
        EXPECT_EQ(report[side]["crossValidation"]["splits"], 6) << side;
        EXPECT_EQ(report[side]["parameters"][0]["name"], "fx") << side;
    }
    EXPECT_EQ(run.output.rfind("Calibration verdict: ", 0), 0u) << run.output;
    EXPECT_NE(run.output.find("left camera: Projection uncertainty: median "), std::string::npos) << run.output;
    expectPageWithLoadingFigures(output.string() + ".report.html", report);
    EXPECT_FALSE(cv::imread(output.string() + ".stereo.png").empty());
    const std::map<long, std::string> why = reasons(report);
    for (long frame : manifest["repeated"]) EXPECT_EQ(why.count(frame) ? why.at(frame) : "kept", "repeat") << frame;
    // The undistorted picture of a pair shows both 640 x 480 views side by side, hence twice the
    // width.
    EXPECT_EQ(cv::imread(output.string() + ".undistorted-1.png").size(), cv::Size(1280, 480));

    // The single-camera results it wrote serve the library's stereo solve as calibration files.
    const testsupport::StereoRig rig;
    // Fresh views of the same rig are used here, so the calibration files are tested on data they
    // were not made from. The grid size, spacing and picture size have to match the rig and the
    // files.
    Calibrator calibrator(cv::Size(4, 11), 0.02f, Calibrator::STEREO, 640, 480);
    std::vector<testsupport::StereoView> views;
    for (testsupport::Pose const& pose : rig.sharedPoses(8, 40)) views.push_back(rig.render(pose));
    // Checked before the solve, so that too few detected pairs are reported as such and not as a
    // bad baseline.
    ASSERT_GE(testsupport::addStereoSnapshots(calibrator, views), 5);
    ASSERT_GT(calibrator.ComputeCalibrationStereo(output.string() + ".left.json", output.string() + ".right.json",
                                                  Calibrator::MODEL_RATIONAL, true),
              0.0f);
    EXPECT_NEAR(calibrator.GetBaseline(), rig.baseline(), 0.01 * rig.baseline());

    // And lensquire-batch itself takes them back, for the pair alone.
    const fs::path again = scratch() / "pair-again";
    auto const second =
        batch({"--video", (sample() / "left.avi").string(), "--video_right", (sample() / "right.avi").string(),
               "--left_calibration", output.string() + ".left.json", "--right_calibration",
               output.string() + ".right.json", "--max_views", "10", "--output", again.string()});
    ASSERT_EQ(second.exitCode, 0) << second.output << second.errors;
    EXPECT_NEAR(cv::norm(resultMatrix(again.string() + ".json", "T")), baseline, 0.01 * baseline);
    // The cameras were given, so the run must not write single-camera results of its own.
    EXPECT_FALSE(fs::exists(again.string() + ".left.json"));
}

// Every way of giving a stereo pair: two videos, one video split either way, two image folders.
// Each calibrates the same rendered pair.
enum class PairInput { Videos, SplitVertical, SplitHorizontal, ImageFolders };

// One way of feeding the pair to the tool. The name ends up in the test name, the folders and the
// expected ROS camera name.
struct StereoInput {
    std::string name;
    PairInput input;
};

void PrintTo(StereoInput const& input, std::ostream* out) { *out << input.name; }

// Rendered once and then reused: the four input cases differ in packaging alone, and the test with
// unequal lengths cuts its shorter video from the same frames.
testsupport::StereoFrames const& renderedPair() {
    static const testsupport::StereoFrames frames = [] {
        const testsupport::StereoRig rig;
        return testsupport::renderStereoFrames(rig, rig.sharedPoses(20, 11));
    }();
    return frames;
}

void writeImages(fs::path const& folder, std::vector<cv::Mat> const& frames) {
    fs::create_directories(folder);
    for (size_t i = 0; i < frames.size(); ++i) {
        // Left and right pictures get the same names in their two folders, so sorting either
        // folder puts matching pictures at the same position.
        char file[32];
        std::snprintf(file, sizeof file, "view%03zu.png", i);
        cv::imwrite((folder / file).string(), frames[i]);
    }
}

// The input options of the pair, written into `folder`.
std::vector<std::string> pairInputs(StereoInput const& pair, fs::path const& folder) {
    testsupport::StereoFrames const& frames = renderedPair();
    fs::create_directories(folder);
    // There is no default case, so a compiler that checks enum switches can point out an input
    // kind added without its branch.
    switch (pair.input) {
        case PairInput::Videos:
            testsupport::writeVideo((folder / "left.avi").string(), frames.left);
            testsupport::writeVideo((folder / "right.avi").string(), frames.right);
            return {"--video", (folder / "left.avi").string(), "--video_right", (folder / "right.avi").string()};
        case PairInput::SplitVertical:
            // The option names the line of the cut: "vertical" cuts a frame that holds the views
            // side by side, and "horizontal" one that holds them above each other.
            testsupport::writeVideo((folder / "both.avi").string(), testsupport::sideBySide(frames));
            return {"--video", (folder / "both.avi").string(), "--split", "vertical"};
        case PairInput::SplitHorizontal:
            testsupport::writeVideo((folder / "both.avi").string(), testsupport::aboveEachOther(frames));
            return {"--video", (folder / "both.avi").string(), "--split", "horizontal"};
        case PairInput::ImageFolders:
            writeImages(folder / "left", frames.left);
            writeImages(folder / "right", frames.right);
            return {"--images", (folder / "left").string(), "--images_right", (folder / "right").string()};
    }
    // Not reached for the four kinds of the enum; it gives the function a value on the path after
    // the switch.
    return {};
}

class BatchStereoInput : public ::testing::TestWithParam<StereoInput> {};

TEST_P(BatchStereoInput, GivesTheBaselineAndBothCameras) {
    StereoInput const& pair = GetParam();
    std::vector<std::string> args = pairInputs(pair, scratch() / ("pair-" + pair.name));
    const fs::path output = scratch() / ("pair-" + pair.name + "-result");
    args.insert(args.end(), {"--max_views", "15", "--output", output.string(), "--export_opencv",
                             output.string() + ".yml", "--export_ros", output.string() + ".yaml"});
    auto const run = batch(args);
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;

    // A default-built rig equal to the one renderedPair made its frames with, so its cameras and
    // baseline are the truth for them.
    const testsupport::StereoRig rig;
    const cv::Mat T = resultMatrix(output.string() + ".json", "T");
    ASSERT_EQ(T.total(), 3u);
    EXPECT_NEAR(cv::norm(T), rig.baseline(), 0.01 * rig.baseline());
    cv::Matx33d const& left = rig.left().camera().K;
    cv::Matx33d const& right = rig.right().camera().K;
    expectCameraNear(resultMatrix(output.string() + ".json", "cameraMatrix"),
                     {left(0, 0), left(1, 1), left(0, 2), left(1, 2)}, pair.name + " left");
    expectCameraNear(resultMatrix(output.string() + ".json", "cameraMatrix2"),
                     {right(0, 0), right(1, 1), right(0, 2), right(1, 2)}, pair.name + " right");
    const Json report = readJson(output.string() + ".report.json");
    // Counts pairs, not pictures: 20 frames on each side are 20 read, whether they come from two
    // files or from the halves of one.
    EXPECT_EQ(report["counts"]["read"].get<size_t>(), renderedPair().left.size());
    EXPECT_GE(report["counts"]["kept"].get<int>(), 10);
    EXPECT_LT(report["stereo"]["meanVerticalDisparity"].get<double>(), 0.1);
    // The exports, each under its documented name: the rational model's 8 coefficients for ROS, the
    // cameras named after the output with '_' for the characters ROS names do not take.
    testsupport::expectStereoExports(output.string() + ".json", "pair_" + pair.name + "_result",
                                     output.string() + ".yml", output.string() + ".yaml", "rational_polynomial", 8,
                                     false);
}

INSTANTIATE_TEST_SUITE_P(Batch, BatchStereoInput,
                         ::testing::Values(StereoInput{"Videos", PairInput::Videos},
                                           StereoInput{"SplitVertical", PairInput::SplitVertical},
                                           StereoInput{"SplitHorizontal", PairInput::SplitHorizontal},
                                           StereoInput{"ImageFolders", PairInput::ImageFolders}),
                         [](const ::testing::TestParamInfo<StereoInput>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Bad inputs: a clear message, a non-zero status and no file of the run left behind

struct BadRun {
    std::string name;
    std::vector<std::string> args;  // "@" stands for the scratch folder of the case
    // In the cases below, 2 means the command line itself was refused and 1 means the run failed
    // on its input, its output or the solve.
    int status;
    std::string message;  // the error line without its "lensquire-batch: " prefix; "@" as in args; ending
                          // in "...", the line's beginning
};

// The stage lines the tool writes on standard error as it goes.
bool stageLine(std::string const& line) {
    // Lets the test tell lines the tool prints while it works from lines of other origin, so that
    // progress before the error is not taken for foreign output.
    for (char const* stage : {"Fetching ", "Solving ", "Refinement round ", "Writing ", "Drawing ", "Putting "}) {
        if (line.rfind(stage, 0) == 0) return true;
    }
    return false;
}

void PrintTo(BadRun const& bad, std::ostream* out) { *out << bad.name; }

class BatchRefuses : public ::testing::TestWithParam<BadRun> {};

TEST_P(BatchRefuses, WithAMessageAndNoPartialResult) {
    BadRun const& bad = GetParam();
    // The cheap bad inputs are made for each case whether it needs them or not; the videos further
    // down are rendered only for the cases that use them. Each case has its own folder, so the
    // check for leftovers sees no other case's files.
    const fs::path folder = scratch() / ("bad-" + bad.name);
    fs::create_directories(folder / "empty");
    std::ofstream(folder / "notes.txt") << "no pictures here\n";
    std::ofstream(folder / "not-a-video.avi") << "this is text, not a video\n";
    std::ofstream(folder / "not-a-video.mp4") << "this is text, not a video\n";
    std::ofstream(folder / "empty" / "readme.txt") << "no pictures\n";
    std::ofstream(folder / "empty.avi");
    // A folder, despite its name: it sits where one of the cases asks the tool to write its ROS
    // file.
    fs::create_directories(folder / "camera.yaml");
    fs::create_directories(folder / "sizes");
    // Two pictures of one size and one of another, so the message has to get both the counts and
    // the singular and plural right.
    for (auto const& [name, size] : {std::pair{"a.png", cv::Size(64, 48)}, {"b.png", {64, 48}}, {"c.png", {32, 32}}}) {
        cv::imwrite((folder / "sizes" / name).string(), cv::Mat(size, CV_8UC3, cv::Scalar(255, 255, 255)));
    }
    fs::create_directories(folder / "junk");
    for (char const* name : {"a.jpg", "b.png", "c.jpeg"}) std::ofstream(folder / "junk" / name) << "not a picture\n";
    // The cases are recognised by name here and below. Renaming one in the list without changing
    // it here would leave it without its video, and it would fail with the message for a missing
    // file.
    if (bad.name == "VideoWithoutTarget" || bad.name == "CalibrationFileNotJson") {
        std::vector<cv::Mat> blank(12, cv::Mat(480, 640, CV_8UC3, cv::Scalar(128, 128, 128)));
        testsupport::writeVideo((folder / "blank.avi").string(), blank);
    }
    if (bad.name == "TooFewViews" || bad.name == "ExportNotWritable" || bad.name == "WrongGridUnit") {
        const testsupport::TargetRenderer renderer(testsupport::typicalWebcam());
        auto poses = testsupport::variedPoses(renderer.camera(), renderer.layout());
        // Three views are below the five the tool needs. Eight are enough, so the other two cases
        // get past that check and fail for their own reason.
        poses.resize(bad.name == "TooFewViews" ? 3 : 8);
        testsupport::writeVideo((folder / "short.avi").string(), testsupport::renderFrames(renderer, poses));
    }
    if (bad.name == "CirclesTooSmall") {  // the sheet 2.5 m away: circles 3 pixels across
        const testsupport::TargetRenderer renderer(testsupport::typicalWebcam());
        std::vector<testsupport::Pose> poses;
        for (double x : {200.0, 320.0, 440.0}) {
            poses.push_back(testsupport::poseAt(renderer.camera(), renderer.layout(), {x, 240}, 2.5, 10, 0, 0));
        }
        testsupport::writeVideo((folder / "far.avi").string(), testsupport::renderFrames(renderer, poses));
    }
    std::vector<std::string> args;
    // A copy, because the placeholder is replaced in it. An argument holds the placeholder once at
    // most, while a message can name the folder several times and is handled by the loop below.
    for (std::string arg : bad.args) {
        if (arg.find('@') != std::string::npos) arg.replace(arg.find('@'), 1, folder.string());
        args.push_back(arg);
    }
    // Added to each case, so the result would be called "result". The case that exports to
    // @/result.json relies on this to collide with the run's own file.
    args.push_back("--output");
    args.push_back((folder / "result").string());

    std::string message = bad.message;
    for (size_t at = message.find('@'); at != std::string::npos; at = message.find('@', at + 1)) {
        message.replace(at, 1, folder.string());
    }

    auto const run = batch(args);
    EXPECT_EQ(run.exitCode, bad.status) << run.output << run.errors;
    // The tool's one line, before any of the capture back ends' (only stage lines come before it).
    std::istringstream lines(run.errors);
    std::string line, toolLines;
    bool foreignFirst = false;
    // Sorts standard error into the tool's own lines and the rest. Lines of the video libraries
    // are accepted after the tool's message but not before it, so that the reason is the first
    // thing a user reads.
    while (std::getline(lines, line)) {
        if (line.rfind("lensquire-batch: ", 0) == 0)
            toolLines += line + "\n";
        else if (toolLines.empty() && !stageLine(line))
            foreignFirst = true;
    }
    EXPECT_FALSE(foreignFirst) << run.errors;
    std::string const expected = "lensquire-batch: " + message + "\n";
    // An expected text ending in "..." is compared as a beginning: 4 characters are cut off, the
    // three dots and the line break. The line count then makes sure that the tool still wrote one
    // line and not several.
    if (message.size() > 3 && message.compare(message.size() - 3, 3, "...") == 0) {
        EXPECT_EQ(toolLines.substr(0, expected.size() - 4), expected.substr(0, expected.size() - 4)) << run.errors;
        EXPECT_EQ(std::count(toolLines.begin(), toolLines.end(), '\n'), 1) << run.errors;
    } else {
        EXPECT_EQ(toolLines, expected) << run.errors;
    }
    // Looks for names starting with "result", which covers the result, its figures and reports,
    // and a lock or temporary file named after it.
    EXPECT_EQ(filesOf(folder, "result"), std::vector<std::string>{});
}

// Several cases also fix the order of the checks. Those with a bad option name a video that does
// not exist or is no video, and still expect the message about the option, so options have to be
// judged before an input is opened.
INSTANTIATE_TEST_SUITE_P(
    Batch, BatchRefuses,
    ::testing::Values(
        BadRun{"MissingVideo", {"--video", "@/missing.avi"}, 1, "cannot open the video '@/missing.avi': no such file"},
        BadRun{"NotAVideo",
               {"--video", "@/not-a-video.avi"},
               1,
               "cannot open the video '@/not-a-video.avi': not a video OpenCV can read"},
        BadRun{"EmptyVideoFile",
               {"--video", "@/empty.avi"},
               1,
               "cannot open the video '@/empty.avi': not a video OpenCV can read"},
        BadRun{"PicturesThatAreNotPictures",
               {"--images", "@/junk"},
               1,
               "none of the 3 frames could be decoded as a picture"},
        BadRun{"PicturesOfTwoSizes",
               {"--images", "@/sizes"},
               1,
               "the pictures in '@/sizes' are not all of one size: 32 x 32 (1 file, 'c.png'), 64 x 48 (2 files, the "
               "first 'a.png'); give --width and --height for the working size to bring them to"},
        BadRun{"FolderWithoutImages",
               {"--images", "@/empty"},
               1,
               "the folder '@/empty' holds no .png, .jpg or .jpeg file"},
        BadRun{"MissingFolder", {"--images", "@/nowhere"}, 1, "cannot read the image folder '@/nowhere': not a folder"},
        BadRun{"NotAVideoNamedMp4",
               {"--video", "@/not-a-video.mp4"},
               1,
               "cannot open the video '@/not-a-video.mp4': not a video OpenCV can read"},
        BadRun{"VideoWithoutTarget",
               {"--video", "@/blank.avi"},
               1,
               "the target was not found in any of the 12 frames: no dark round blobs were seen in the frames looked "
               "at"},
        BadRun{"CalibrationFileNotJson",
               {"--video", "@/blank.avi", "--split", "vertical", "--left_calibration", "@/notes.txt",
                "--right_calibration", "@/notes.txt"},
               1,
               "the calibration file '@/notes.txt' is not a result file: ..."},
        BadRun{"ExportNameTakenByAFolder",
               {"--video", "@/blank.avi", "--export_ros", "@/camera.yaml"},
               1,
               "cannot write '@/camera.yaml': a folder of that name is in the way"},
        BadRun{"CirclesTooSmall",
               {"--video", "@/far.avi"},
               1,
               "the target was not found in any of the 3 frames: circles about ..."},
        BadRun{"WrongGridUnit", {"--video", "@/short.avi", "--hdist", "1e30"}, 1, "the solve failed: its RMS of ..."},
        BadRun{"TooFewViews", {"--video", "@/short.avi"}, 1, "too few usable views: 3 kept, at least 5 needed"},
        // Found before any work.
        BadRun{"ExportNotWritable",
               {"--video", "@/short.avi", "--export_opencv", "@/nowhere/camera.yml"},
               1,
               "the folder of --export_opencv '@/nowhere/camera.yml', '@/nowhere', does not exist"},
        BadRun{"ExportIsTheResult",
               {"--video", "@/short.avi", "--export_opencv", "@/result.json"},
               2,
               "--export_opencv '@/result.json' is a file the run writes itself; give another name"},
        BadRun{
            "UnknownOption", {"--video", "@/missing.avi", "--bogus", "1"}, 2, "unknown option '--bogus' (see --help)"},
        BadRun{"BadThreadCount",
               {"--video", "@/missing.avi", "--threads", "0"},
               2,
               "'0' is not a valid value for --threads: a whole number from 1 to 256"},
        BadRun{"UnknownModel",
               {"--video", "@/missing.avi", "--model", "Full"},
               2,
               "'Full' is not a valid value for --model: classic, rational, full or fisheye"},
        BadRun{"MissingCalibrationFile",
               {"--video", "@/not-a-video.avi", "--split", "vertical", "--left_calibration", "@/none.json"},
               2,
               "give both --left_calibration and --right_calibration, or neither"}),
    [](const ::testing::TestParamInfo<BadRun>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// All or nothing: a run that fails or is interrupted at any write leaves no file of its own

// Eight frames of the sheet in varied poses, rendered once.
fs::path const& shortVideo() {
    static const fs::path video = [] {
        const testsupport::TargetRenderer renderer(testsupport::typicalWebcam());
        auto poses = testsupport::variedPoses(renderer.camera(), renderer.layout());
        // Eight views are above the minimum of five, so the run gets through the solve and reaches
        // the writing these tests are about.
        poses.resize(8);
        const fs::path v = scratch() / "short.avi";
        testsupport::writeVideo(v.string(), testsupport::renderFrames(renderer, poses));
        return v;
    }();
    return video;
}

// Every file a run writes, with the result's own name "result" in `folder`.
std::vector<std::string> writingRun(fs::path const& folder) {
    // Holds the program as its first element, because the callers hand it to runProgram and one of
    // them puts `env` in front. The exports are also called "result", so each file of the run
    // shares that start.
    return {LENSQUIRE_BATCH_BINARY,
            "--video",
            shortVideo().string(),
            "--undistort",
            "1",
            "--export_opencv",
            (folder / "result.yml").string(),
            "--export_ros",
            (folder / "result.yaml").string(),
            "--output",
            (folder / "result").string()};
}

struct WriteFault {
    std::string fault;  // LENSQUIRE_BATCH_FAULT: "fail:SUFFIX" or "signal:SUFFIX"
};

void PrintTo(WriteFault const& fault, std::ostream* out) { *out << fault.fault; }

class BatchAllOrNothing : public ::testing::TestWithParam<WriteFault> {};

TEST_P(BatchAllOrNothing, LeavesNothingBehind) {
    std::string name = GetParam().fault;
    // Turns the fault into a folder name: "fail:.report.json" becomes "fail--report-json". The
    // cast matters because isalnum is undefined for negative values, which a plain char can have.
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '-');
    const fs::path folder = scratch() / ("fault-" + name);
    fs::remove_all(folder);  // a repeated run starts afresh
    fs::create_directories(folder);
    std::vector<std::string> args = writingRun(folder);
    // `env` sets the variable for this one child. Setting it in the test process would pass it on
    // to the runs of later tests too.
    args.insert(args.begin(), {"env", "LENSQUIRE_BATCH_FAULT=" + GetParam().fault});
    auto const run = testsupport::runProgram(args, RUN_LIMIT);
    // A process ended by a signal has no exit status, so exitCode has to test false here. A tool
    // that caught the interrupt, cleaned up and then exited normally would fail this check.
    if (GetParam().fault.rfind("signal:", 0) == 0) {
        EXPECT_FALSE(run.exitCode) << "ended by SIGINT, not with a status: " << run.errors;
    } else {
        EXPECT_EQ(run.exitCode, 1) << run.errors;
        EXPECT_NE(run.errors.find("lensquire-batch: cannot write '" + folder.string() + "/result"), std::string::npos)
            << run.errors;
    }
    // The empty stem lists the whole folder, so temporary files and the lock count as leftovers
    // too, whatever they are called.
    EXPECT_EQ(filesOf(folder, ""), std::vector<std::string>{});
}

// The faults hit different points of the writing, from the result file over the figures and
// exports to the reports. Files written before the fault have to disappear as well, which is what
// the later points test.
INSTANTIATE_TEST_SUITE_P(Batch, BatchAllOrNothing,
                         ::testing::Values(WriteFault{"fail:result.json"}, WriteFault{"fail:.uncertainty.png"},
                                           WriteFault{"fail:.coverage.png"}, WriteFault{"fail:.residuals.png"},
                                           WriteFault{"fail:.views.png"}, WriteFault{"fail:.distortion.png"},
                                           WriteFault{"fail:.undistorted-1.png"}, WriteFault{"fail:result.yml"},
                                           WriteFault{"fail:result.yaml"}, WriteFault{"fail:.report.json"},
                                           WriteFault{"fail:.report.html"}, WriteFault{"signal:result.json"},
                                           WriteFault{"signal:.views.png"}, WriteFault{"signal:result.yml"},
                                           WriteFault{"signal:.report.html"}));

// Without a fault the same run writes every file and leaves no temporary file and no lock.
TEST(BatchOutput, EveryFileAndNothingElse) {
    const fs::path folder = scratch() / "writing";
    fs::remove_all(folder);  // a repeated run starts afresh
    fs::create_directories(folder);
    auto const run = testsupport::runProgram(writingRun(folder), RUN_LIMIT);
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    std::vector<std::string> files = filesOf(folder, "");
    // The directory gives its entries in no fixed order, while the expected list is in
    // alphabetical order.
    std::sort(files.begin(), files.end());
    // The comparison is exact: a file the tool newly writes has to be added here at its sorted
    // place. The outer parentheses keep the commas of the list from being read as separate macro
    // arguments.
    EXPECT_EQ(files, (std::vector<std::string>{
                         "result.coverage.png", "result.crossvalidation.png", "result.distortion.png", "result.json",
                         "result.report.html", "result.report.json", "result.residuals.png", "result.sheet.png",
                         "result.thumbnails.png", "result.uncertainty.png", "result.undistorted-1.png",
                         "result.views.png", "result.yaml", "result.yml"}));
}

// A second run on an --output whose lock another run holds (this test, here) is refused with a
// line and writes nothing; once the lock is free the same run succeeds.
TEST(BatchOutput, SecondRunOnTheSameOutputIsRefused) {
    const fs::path folder = scratch() / "locked";
    fs::remove_all(folder);  // a repeated run starts afresh
    fs::create_directories(folder);
    const std::string lock = (folder / "result.lock").string();
    // The test plays the other run by holding the lock itself. O_CLOEXEC keeps the descriptor out
    // of the tools started below; a flock lock lasts as long as some process still has that open
    // file, so an inherited copy could keep it alive.
    int const fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // With LOCK_NB a lock already held makes the test fail at once instead of waiting for it.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    auto const refused = testsupport::runProgram(writingRun(folder), RUN_LIMIT);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.errors, "lensquire-batch: another run is writing the files of --output '" +
                                  (folder / "result").string() + "' ('" + lock +
                                  "' is held); wait for it to end or give another --output\n");
    // The lock file is still there: the refused run must not remove a lock that belongs to someone
    // else, nor leave files of its own.
    EXPECT_EQ(filesOf(folder, ""), std::vector<std::string>{"result.lock"});
    // Removed while the lock is still held, and closed after that, so the name is gone before the
    // lock becomes free. The next run then creates a lock file of its own, and the last check sees
    // whether it cleans that up.
    unlink(lock.c_str());
    close(fd);
    auto const after = testsupport::runProgram(writingRun(folder), RUN_LIMIT);
    EXPECT_EQ(after.exitCode, 0) << after.errors;
    EXPECT_FALSE(fs::exists(lock));
}

// A folder the run cannot write in is found before the frames are read.
TEST(BatchOutput, UnwritableFolderRefusedBeforeAnyWork) {
    // Root writes in any folder whatever its mode; /proc takes no new file from anyone.
    fs::path folder = "/proc";
    // As an ordinary user the test makes its own folder without write permission, which still can
    // be listed and entered.
    if (geteuid() != 0) {
        folder = scratch() / "read-only";
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    }
    auto const run = batch({"--video", (sample() / "sample.avi").string(), "--output", (folder / "result").string()});
    EXPECT_EQ(run.exitCode, 1);
    // Only the beginning is compared, because the reason after the colon depends on the system and
    // on which of the two folders was used.
    EXPECT_EQ(run.errors.rfind("lensquire-batch: cannot write in the folder '" + folder.string() + "' of --output '" +
                                   (folder / "result").string() + "': ",
                               0),
              0u)
        << run.errors;
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;  // no stage line
    // Gives the owner full rights again, so that clearing the scratch folder at the end does not
    // stumble over it.
    if (folder != "/proc") fs::permissions(folder, fs::perms::owner_all);
}

// A pair whose videos end apart: a warning with both lengths, and the common part calibrated.
TEST(BatchStereo, UnequalLengthsWarnAndUseTheCommonPart) {
    testsupport::StereoFrames const& frames = renderedPair();
    const fs::path folder = scratch() / "unequal";
    fs::create_directories(folder);
    // Needs at least 14 frames in the rendered pair, which is made from 20 poses. The number 14
    // comes back in the expected warning and in the count of pairs read.
    const std::vector<cv::Mat> shorter(frames.right.begin(), frames.right.begin() + 14);
    testsupport::writeVideo((folder / "left.avi").string(), frames.left);
    testsupport::writeVideo((folder / "right.avi").string(), shorter);
    auto const run = batch({"--video", (folder / "left.avi").string(), "--video_right", (folder / "right.avi").string(),
                            "--quiet", "--output", (folder / "result").string()});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    // Compared as a whole: --quiet does not suppress the warning, and nothing else may stand
    // beside it.
    EXPECT_EQ(run.errors, "lensquire-batch: warning: the left input has " + std::to_string(frames.left.size()) +
                              " frames and the right one 14; the first 14 of each are used as pairs\n");
    EXPECT_EQ(readJson(folder / "result.report.json")["counts"]["read"], 14);
}

// ---------------------------------------------------------------------------------------------
// The help text, from the binary

TEST(BatchOptions, HelpExplainsEveryOption) {
    auto const run = batch({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    for (char const* option :
         {"--video", "--images", "--video_right", "--images_right", "--split", "--left_calibration",
          "--right_calibration", "--width", "--height", "--model", "--hdist", "--output", "--max_views", "--refine",
          "--undistort", "--export_opencv", "--export_ros", "--keep_all", "--quiet"}) {
        // The two spaces in front and the one behind tie the match to the option's own entry.
        // Without the last one, "--video" would be found in "--video_right" even if its own entry
        // were gone.
        EXPECT_NE(run.output.find(std::string("  ") + option + " "), std::string::npos) << option;
    }
    EXPECT_NE(run.output.find("  --balance B "), std::string::npos);
    EXPECT_NE(run.output.find("  --threads N "), std::string::npos);
    EXPECT_NE(run.output.find("divides its value by 10"), std::string::npos);
    // Also fixes where this line of the help wraps and how far the next one is indented, so
    // changing the layout of the help means changing this text.
    EXPECT_NE(run.output.find("Default: the input's\n                          own frame size"), std::string::npos);
}

}  // namespace
