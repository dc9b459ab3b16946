// The tool's interactive loop end to end: the real binary on rendered videos, under a private X
// server, with xdotool pressing the keys an operator would press.
#include "Calibrator.h"
#include "ChildProcess.h"
#include "JSON.h"
#include "Log.h"
#include "RenderedVideo.h"
#include "SampleFrames.h"
#include "SampleSnapshots.h"
#include "ScopedLogLevel.h"
#include "StereoRig.h"
#include "ToolOperator.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::occurrencesOf;
using testsupport::Operator;
using testsupport::STEP_LIMIT;
using namespace testsupport::tool_lines;

// ---------------------------------------------------------------------------------------------
// Transcripts and result files

std::vector<std::string> linesOf(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) lines.push_back(line);
    return lines;
}

// The tool's own lines: without the lines the calibrator logs, which carry a level prefix.
std::vector<std::string> toolLines(std::string const& output) {
    std::vector<std::string> kept;
    for (std::string const& line : linesOf(output)) {
        bool logged = false;
        for (char const* prefix : {"ERROR : ", "WARN  : ", "INFO  : ", "DEBUG : ", "TRACE : "}) {
            logged = logged || line.rfind(prefix, 0) == 0;
        }
        if (!logged) kept.push_back(line);
    }
    return kept;
}

// The tool's errors and warnings, without what the window system says on standard error.
std::string toolErrors(std::string const& errors) {
    std::string kept;
    for (std::string const& line : linesOf(errors)) {
        if (line.rfind("ERROR: ", 0) == 0 || line.rfind("WARNING: ", 0) == 0) kept += line + "\n";
    }
    return kept;
}

// The picture lines of `count` pictures added in turn, then one calibration, then "Bye.".
std::vector<std::string> expectedTranscript(int count, std::string const& announcement, std::string const& error) {
    std::vector<std::string> lines;
    for (int i = 1; i <= count; ++i) lines.push_back(ADDED + std::to_string(i));
    for (std::string const& line : {std::string(), SEPARATOR, std::string(), announcement, COMPUTED + error,
                                    std::string(), std::string(), SEPARATOR, std::string(), std::string("Bye.")}) {
        lines.push_back(line);
    }
    return lines;
}

// The error the tool printed after "Calibration computed! Error = ".
std::string printedError(std::string const& output) {
    for (std::string const& line : linesOf(output)) {
        if (line.rfind(COMPUTED, 0) == 0) return line.substr(COMPUTED.size());
    }
    return "";
}

cv::Mat resultMatrix(std::string const& file, std::string const& key) {
    JSON document;
    if (!document.load(file)) return cv::Mat();
    return document.readMat(key);
}

// Each of fx, fy, cx, cy within `tolerance` (relative) of the camera's.
void expectIntrinsicsNear(cv::Mat const& estimated, cv::Matx33d const& truth, double tolerance) {
    ASSERT_EQ(estimated.size(), cv::Size(3, 3));
    cv::Mat K;
    estimated.convertTo(K, CV_64F);
    for (auto const& [row, column] : {std::pair{0, 0}, {1, 1}, {0, 2}, {1, 2}}) {
        EXPECT_NEAR(K.at<double>(row, column), truth(row, column), tolerance * truth(row, column))
            << "element (" << row << ", " << column << ")";
    }
}

double rotationErrorDegrees(cv::Mat const& estimated, cv::Matx33d const& truth) {
    cv::Mat R;
    estimated.convertTo(R, CV_64F);
    cv::Vec3d rvec;
    cv::Rodrigues(cv::Mat(R * cv::Mat(truth.t())), rvec);
    return cv::norm(rvec) * 180 / CV_PI;
}

void expectRigNear(std::string const& file, testsupport::StereoRig const& rig) {
    const cv::Mat R = resultMatrix(file, "R");
    const cv::Mat T = resultMatrix(file, "T");
    ASSERT_EQ(R.size(), cv::Size(3, 3)) << file;
    ASSERT_EQ(T.total(), 3u) << file;
    EXPECT_LT(rotationErrorDegrees(R, rig.rotation()), 0.5);
    cv::Mat t;
    T.reshape(1, 3).convertTo(t, CV_64F);
    EXPECT_LT(cv::norm(cv::Vec3d(t) - rig.translation()), 0.02 * rig.baseline());
}

// ---------------------------------------------------------------------------------------------
// Fixture: one X server for the program, rendered videos and calibration files made once

const testsupport::SheetLayout LAYOUT;  // hdist 0.02 m: '--hdist 0.2'

class ToolLoop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        errorsOnly.emplace(Log::LEVEL_ERROR);
        directory = fs::temp_directory_path() / ("CaptureLoopTest-" + std::to_string(getpid()));
        fs::create_directories(directory);
    }
    static void TearDownTestSuite() {
        fs::remove_all(directory);
        errorsOnly.reset();
    }
    static inline std::optional<testsupport::ScopedLogLevel> errorsOnly;  // for the suite, then restored

    void SetUp() override {
        try {
            static testsupport::XvfbDisplay display;  // highgui keeps its first display: one for the program
        } catch (std::exception const& e) {
            GTEST_FAIL() << e.what();
        }
        run = directory / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(run / "work");
    }

    // The tool in <run>/work, so that its stereo pictures go to <run>/res/left and <run>/res/right.
    std::unique_ptr<ChildProcess> startTool(std::vector<std::string> args) {
        args.insert(args.begin(), LENSQUIRE_BINARY);
        return std::make_unique<ChildProcess>(args, (run / "work").string());
    }

    static std::string path(std::string const& name) { return (directory / name).string(); }

    // The videos the operator takes pictures of play their frames over and over, longer than CTest
    // lets the program run (15 minutes) at the tool's pace of at least 42 ms a frame (20 ms in the
    // stereo form): however slowly the operator's keys arrive, they find frames.
    static std::string endless(std::string const& file, size_t frames, std::chrono::milliseconds perFrame) {
        return testsupport::repeatedVideo(file, frames, perFrame, std::chrono::minutes(20));
    }

    // A video of 150 random poses of the webcam, one pose a frame, written once.
    static std::string webcamVideo() {
        const size_t count = 150;
        const std::string file = path("webcam.avi");
        if (!fs::exists(file)) {
            testsupport::TargetRenderer const& renderer = testsupport::webcamRenderer();
            auto const poses = testsupport::randomPoses(renderer.camera(), renderer.layout(), count, 11);
            testsupport::writeVideo(file, testsupport::renderFrames(renderer, poses));
        }
        return endless(file, count, 42ms);
    }

    // The rig's views as two videos, and side by side as one, written once.
    static std::pair<std::string, std::string> stereoVideos() {
        const std::pair<std::string, std::string> files{path("left.avi"), path("right.avi")};
        if (!fs::exists(files.first)) {
            testsupport::writeVideo(files.first, stereoFrames().left);
            testsupport::writeVideo(files.second, stereoFrames().right);
        }
        return {endless(files.first, stereoFrames().left.size(), 20ms),
                endless(files.second, stereoFrames().right.size(), 20ms)};
    }

    static std::string sideBySideVideo() {
        const std::string file = path("side-by-side.avi");
        if (!fs::exists(file)) testsupport::writeVideo(file, testsupport::sideBySide(stereoFrames()));
        return endless(file, stereoFrames().left.size(), 20ms);
    }

    static std::string aboveEachOtherVideo() {
        const std::string file = path("above-each-other.avi");
        if (!fs::exists(file)) testsupport::writeVideo(file, testsupport::aboveEachOther(stereoFrames()));
        return endless(file, stereoFrames().left.size(), 20ms);
    }

    static testsupport::StereoRig const& rig() {
        static const testsupport::StereoRig instance;
        return instance;
    }

    // The rig's frames of shared poses, rendered once.
    static testsupport::StereoFrames const& stereoFrames() {
        static const testsupport::StereoFrames frames =
            testsupport::renderStereoFrames(rig(), rig().sharedPoses(120, 3));
        return frames;
    }

    // Single-camera results of both rig cameras from the rational model, as the tool's stereo run
    // needs; written once for each test suite, whose directory goes when it ends.
    static std::pair<std::string, std::string> calibrationFiles() {
        const std::pair<std::string, std::string> files{path("left.json"), path("right.json")};
        if (!fs::exists(files.first) || !fs::exists(files.second)) {
            singleCameraResult(rig().left(), "left");
            singleCameraResult(rig().right(), "right");
        }
        return files;
    }

    static std::string singleCameraResult(testsupport::TargetRenderer const& camera, std::string const& stem) {
        Calibrator calibrator(cv::Size(4, 11), 0.02f, Calibrator::MONOCULAR, 640, 480);
        std::vector<testsupport::Pose> poses = testsupport::variedPoses(camera.camera(), camera.layout());
        poses.resize(12);
        EXPECT_EQ(testsupport::addSnapshots(calibrator, camera, poses), 12);
        EXPECT_GT(calibrator.ComputeCalibration(Calibrator::MODEL_RATIONAL), 0.0f);
        calibrator.SaveResult(true, path(stem));
        return path(stem + ".json");
    }

    static fs::path directory;
    fs::path run;
};

fs::path ToolLoop::directory;

// ---------------------------------------------------------------------------------------------
// Single camera

TEST_F(ToolLoop, VideoPicturesCalibrationReviewAndQuit) {
    const std::string video = webcamVideo();
    const std::string output = (run / "mono").string();
    auto tool = startTool({"--video", video, "--model", "classic", "--hdist", "0.2", "--output", output});
    Operator user(*tool);

    ASSERT_EQ(user.takePictures("Frame", 7), 7);
    user.calibrate("Frame");
    EXPECT_EQ(user.review(), 7);
    EXPECT_EQ(user.quit("Frame", 1), 1);

    const std::string printed = tool->standardOutput();
    const std::string error = printedError(printed);
    EXPECT_GT(std::stod(error), 0.0);
    EXPECT_LT(std::stod(error), 1.0);
    std::vector<std::string> transcript = toolLines(printed);
    // A frame whose target the detector misses answers p with a failure line and takes nothing.
    transcript.erase(std::remove_if(transcript.begin(), transcript.end(),
                                    [](std::string const& line) { return line.rfind(FAILED, 0) == 0; }),
                     transcript.end());
    EXPECT_EQ(transcript, expectedTranscript(
                              7, "Computing monocular calibration, model 'classic'. This may take a while...", error));

    const cv::Mat K = resultMatrix(output + ".json", "cameraMatrix");
    expectIntrinsicsNear(K, testsupport::webcamRenderer().camera().K, 0.01);
    EXPECT_EQ(toolErrors(tool->standardError()), "");
}

// True once the window shows a frame of plain grey below the overlay lines. The frame is found in
// the window (which also holds the window system's tool bar) as the box around its grey areas.
bool showsTheBlankFrame(testsupport::WindowId window) {
    const cv::Mat shown = testsupport::captureWindow(window);
    if (shown.empty()) return false;
    cv::Mat grey;
    cv::inRange(shown, cv::Scalar::all(122), cv::Scalar::all(134), grey);
    // Opening drops the grey specks of the tool bar's lettering.
    cv::morphologyEx(grey, grey, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(15, 15)));
    const cv::Rect frame = cv::boundingRect(grey);
    if (frame.width < 640 || frame.height < 480) return false;
    cv::Scalar mean, deviation;
    cv::meanStdDev(shown(cv::Rect(frame.x, frame.y + 120, 640, 360)), mean, deviation);
    return deviation[0] < 4 && deviation[1] < 4 && deviation[2] < 4;
}

// After the last frame of a video the window stays and the keys still work; ENTER with fewer than five
// pictures runs the sequence, the calibrator refuses, and there is nothing to review or save. The
// video ends on a frame without the target: once the window shows it, every p finds no target,
// whether the tool takes it on that last frame or after it.
TEST_F(ToolLoop, KeysStillWorkAfterTheVideoEnded) {
    const std::string video = path("ends-blank.avi");
    testsupport::writeVideo(video, {testsupport::webcamFrame(0), testsupport::webcamFrame(3),
                                    testsupport::webcamFrame(6), testsupport::blankWebcamFrame()});
    const std::string output = (run / "short").string();
    auto tool = startTool({"--video", video, "--model", "classic", "--output", output});
    Operator user(*tool);

    const std::optional<testsupport::WindowId> window = testsupport::waitForWindow("Frame", STEP_LIMIT);
    ASSERT_TRUE(window);
    auto const deadline = std::chrono::steady_clock::now() + STEP_LIMIT;
    while (!showsTheBlankFrame(*window)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the last frame never showed";
        std::this_thread::sleep_for(20ms);
    }
    // Other keys do nothing: each is followed by p, whose answer is the only line that comes.
    size_t answers = 0;
    for (char const* ignored : {"Escape", "x", "space"}) {
        SCOPED_TRACE(ignored);
        user.press("Frame", ignored);
        EXPECT_EQ(user.takePictures("Frame", 1), 0);
        answers += 3;
        EXPECT_EQ(toolLines(tool->standardOutput()), std::vector<std::string>(answers, FAILED + "0"));
    }
    user.calibrate("Frame");
    EXPECT_EQ(user.quit("Frame", 1), 1);

    const std::string printed = tool->standardOutput();
    EXPECT_NE(printed.find("ERROR : Can't compute calibration. At least 5 pictures are needed. Current: 0\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find(COMPUTED + "-1\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.substr(printed.size() - 5), "Bye.\n");
    EXPECT_FALSE(fs::exists(output + ".json"));
    EXPECT_EQ(occurrencesOf(printed, FAILED), answers);  // one per press: no target after the end
}

// ---------------------------------------------------------------------------------------------
// Stereo pair

const std::string STEREO_ANNOUNCEMENT = "Computing stereo calibration, model 'rational'. This may take a while...";

std::vector<std::string> withoutFailures(std::vector<std::string> lines) {
    lines.erase(
        std::remove_if(lines.begin(), lines.end(), [](std::string const& line) { return line.rfind(FAILED, 0) == 0; }),
        lines.end());
    return lines;
}

TEST_F(ToolLoop, TwoVideosPicturesForEveryPressAndStereoResult) {
    auto const [leftCalibration, rightCalibration] = calibrationFiles();
    auto const [leftVideo, rightVideo] = stereoVideos();
    fs::create_directories(run / "res" / "left");
    fs::create_directories(run / "res" / "right");
    const std::string output = (run / "stereo").string();
    auto tool = startTool({"--video", leftVideo, "--video_right", rightVideo, "--calib_left", leftCalibration,
                           "--calib_right", rightCalibration, "--hdist", "0.2", "--output", output});
    Operator user(*tool);

    // The windows of each key, told apart by their X window: a window the tool destroys comes back
    // as a new one. p keeps both; ENTER closes "Frame" for the computation, "FrameRight" stays.
    const std::optional<testsupport::WindowId> left = testsupport::waitForWindow("Frame", STEP_LIMIT);
    const std::optional<testsupport::WindowId> right = testsupport::waitForWindow("FrameRight", STEP_LIMIT);
    ASSERT_TRUE(left && right);
    ASSERT_EQ(user.takePictures("Frame", 8), 8);
    EXPECT_EQ(testsupport::waitForWindow("Frame", STEP_LIMIT), left);
    EXPECT_EQ(testsupport::waitForWindow("FrameRight", STEP_LIMIT), right);
    user.calibrate("Frame");
    // A new series after the calibration: the snapshots start again, the picture numbers go on.
    ASSERT_TRUE(tool->waitForOutput(SEPARATOR, STEP_LIMIT, 2));
    auto const deadline = std::chrono::steady_clock::now() + STEP_LIMIT;
    std::optional<testsupport::WindowId> reopened = testsupport::waitForWindow("Frame", STEP_LIMIT);
    while (reopened == left && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        reopened = testsupport::waitForWindow("Frame", STEP_LIMIT);
    }
    EXPECT_TRUE(reopened && reopened != left) << "\"Frame\" was not closed for the computation";
    EXPECT_EQ(testsupport::waitForWindow("FrameRight", STEP_LIMIT), right) << "\"FrameRight\" did not stay";
    ASSERT_EQ(user.takePictures("Frame", 9), 9);
    EXPECT_EQ(user.quit("Frame", 1), 1);

    const std::string printed = tool->standardOutput();
    const std::string error = printedError(printed);
    EXPECT_GT(std::stod(error), 0.0);
    EXPECT_LT(std::stod(error), 1.0);
    std::vector<std::string> expected = expectedTranscript(8, STEREO_ANNOUNCEMENT, error);
    expected.insert(expected.end() - 1, ADDED + "1");
    EXPECT_EQ(withoutFailures(toolLines(printed)), expected);
    expectRigNear(output + ".json", rig());

    // One picture pair per press, numbered from 0, found or not.
    const size_t presses = occurrencesOf(printed, ADDED) + occurrencesOf(printed, FAILED);
    for (size_t i = 0; i <= presses; ++i) {
        for (char const* side : {"left", "right"}) {
            const fs::path picture = run / "res" / side / (std::to_string(i) + ".jpg");
            EXPECT_EQ(fs::exists(picture), i < presses) << picture;
            if (i < presses) {
                EXPECT_EQ(cv::imread(picture.string()).size(), cv::Size(640, 480)) << picture;
            }
        }
    }
    EXPECT_EQ(toolErrors(tool->standardError()), "");
}

// The halves of one stream are the two cameras: left and right of a side-by-side stream, top and
// bottom of a stacked one. Without the picture folders the tool says so once and still takes the
// snapshots.
struct SplitCase {
    char const* name;
    char const* split;
    bool stacked;  // the cameras above each other, else side by side
};

class SplitStereo : public ToolLoop, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitStereo, HalvesOfOneVideoGiveTheStereoResult) {
    auto const [leftCalibration, rightCalibration] = calibrationFiles();
    const std::string output = (run / "split").string();
    const std::string video = GetParam().stacked ? aboveEachOtherVideo() : sideBySideVideo();
    auto tool = startTool({"--video", video, "--split", GetParam().split, "--calib_left", leftCalibration,
                           "--calib_right", rightCalibration, "--hdist", "0.2", "--output", output});
    Operator user(*tool);

    ASSERT_EQ(user.takePictures("Frame", 8), 8);
    user.calibrate("Frame");
    EXPECT_EQ(user.quit("Frame", 1), 1);

    const std::string error = printedError(tool->standardOutput());
    EXPECT_EQ(withoutFailures(toolLines(tool->standardOutput())), expectedTranscript(8, STEREO_ANNOUNCEMENT, error));
    ASSERT_TRUE(fs::exists(output + ".json")) << tool->standardOutput();
    expectRigNear(output + ".json", rig());
    EXPECT_EQ(toolErrors(tool->standardError()),
              "WARNING: Cannot write the picture '../res/left/0.jpg'. The stereo pictures are saved only when the "
              "folders '../res/left/' and '../res/right/' exist; the snapshots are still taken.\n");
}

INSTANTIATE_TEST_SUITE_P(Tool, SplitStereo,
                         ::testing::Values(SplitCase{"Vertical", "vertical", false},
                                           SplitCase{"Horizontal", "horizontal", true}),
                         [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// One camera of a stereo input

enum class Input { TwoVideos, SideBySide, AboveEachOther };

struct SelectCase {
    char const* name;
    Input input;
    char const* split;   // nullptr: none
    char const* camera;  // "left" or "right"
};

class SelectedCamera : public ToolLoop, public ::testing::WithParamInterface<SelectCase> {
protected:
    static std::vector<std::string> inputOptions(SelectCase const& c) {
        switch (c.input) {
            case Input::TwoVideos: return {"--video", stereoVideos().first, "--video_right", stereoVideos().second};
            case Input::SideBySide: return {"--video", sideBySideVideo(), "--split", c.split};
            case Input::AboveEachOther: return {"--video", aboveEachOtherVideo(), "--split", c.split};
        }
        return {};
    }
};

// A single-camera calibration of the camera chosen: its intrinsics, its snapshots in the review.
TEST_P(SelectedCamera, CalibratesThatCameraAlone) {
    SelectCase const& c = GetParam();
    const std::string output = (run / "selected").string();
    std::vector<std::string> args = inputOptions(c);
    for (std::string const& option :
         {std::string("--select"), std::string(c.camera), std::string("--model"), std::string("classic"),
          std::string("--hdist"), std::string("0.2"), std::string("--output"), output}) {
        args.push_back(option);
    }
    auto tool = startTool(args);
    Operator user(*tool);

    ASSERT_EQ(user.takePictures("Frame", 8), 8);
    EXPECT_FALSE(testsupport::windowVisible("FrameRight"));
    user.calibrate("Frame");
    EXPECT_EQ(user.review(), 8);
    EXPECT_EQ(user.quit("Frame", 1), 1);

    testsupport::TargetRenderer const& camera = std::string(c.camera) == "left" ? rig().left() : rig().right();
    expectIntrinsicsNear(resultMatrix(output + ".json", "cameraMatrix"), camera.camera().K, 0.01);
    EXPECT_EQ(toolErrors(tool->standardError()), "");
}

INSTANTIATE_TEST_SUITE_P(Tool, SelectedCamera,
                         ::testing::Values(SelectCase{"RightOfTwoVideos", Input::TwoVideos, nullptr, "right"},
                                           SelectCase{"RightHalf", Input::SideBySide, "vertical", "right"},
                                           SelectCase{"TopHalf", Input::AboveEachOther, "horizontal", "left"},
                                           SelectCase{"BottomHalf", Input::AboveEachOther, "horizontal", "right"}),
                         [](const ::testing::TestParamInfo<SelectCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Faults from the calibrator and OpenCV: reported, never a crash

// The JSON library's parse error of a calibration file ends the calibration, not the tool.
TEST_F(ToolLoop, CalibrationFileThatIsNotJsonIsReportedAndTheToolGoesOn) {
    const std::string notJson = (run / "not-json.json").string();
    std::ofstream(notJson) << "not json";
    fs::create_directories(run / "res" / "left");
    fs::create_directories(run / "res" / "right");
    auto const [leftVideo, rightVideo] = stereoVideos();
    auto tool = startTool({"--video", leftVideo, "--video_right", rightVideo, "--calib_left", notJson, "--calib_right",
                           calibrationFiles().second, "--hdist", "0.2"});
    Operator user(*tool);

    ASSERT_EQ(user.takePictures("Frame", 5), 5);
    user.press("Frame", "Return");
    EXPECT_EQ(user.quit("Frame", 1), 1);

    EXPECT_EQ(toolErrors(tool->standardError()).rfind("ERROR: The calibration failed: [json.exception.parse_error", 0),
              0u)
        << tool->standardError();
    EXPECT_EQ(occurrencesOf(tool->standardOutput(), COMPUTED), 0u);
}

// Two videos of different frame sizes cannot be detected as a pair: the first pair ends the tool.
TEST_F(ToolLoop, StereoFramesOfDifferentSizesEndTheToolWithAnError) {
    auto const [leftCalibration, rightCalibration] = calibrationFiles();
    auto tool = startTool({"--video", stereoVideos().first, "--video_right", sideBySideVideo(), "--calib_left",
                           leftCalibration, "--calib_right", rightCalibration});
    EXPECT_EQ(tool->waitForExit(STEP_LIMIT), 255);
    const std::string errors = toolErrors(tool->standardError());
    EXPECT_EQ(errors.rfind("ERROR: Cannot process the frames: ", 0), 0u) << tool->standardError();
    EXPECT_NE(errors.find("mFrameLeft.size() == mFrameRight.size()"), std::string::npos) << errors;
    EXPECT_EQ(tool->standardOutput(), "");
}

// ---------------------------------------------------------------------------------------------
// Faults found in use

// A result that cannot be written is said so on standard error and printed on standard output.
TEST_F(ToolLoop, ResultThatCannotBeSavedIsPrintedInstead) {
    const std::string output = (run / "missing" / "mono").string();
    auto tool = startTool({"--video", webcamVideo(), "--model", "classic", "--hdist", "0.2", "--output", output});
    Operator user(*tool);

    ASSERT_EQ(user.takePictures("Frame", 5), 5);
    user.calibrate("Frame");
    user.review();
    EXPECT_EQ(user.quit("Frame", 1), 1);

    EXPECT_EQ(toolErrors(tool->standardError()), "ERROR: The calibration result could not be written to '" + output +
                                                     ".json'; it follows on standard output.\n");
    const std::string printed = tool->standardOutput();
    const size_t start = printed.find("{\n    \"cameraMatrix\"");
    ASSERT_NE(start, std::string::npos) << printed;
    const size_t end = printed.find("\n}\n", start);
    ASSERT_NE(end, std::string::npos) << printed;
    JSON result;
    result.fromJson(printed.substr(start, end + 2 - start));
    expectIntrinsicsNear(result.readMat("cameraMatrix"), testsupport::webcamRenderer().camera().K, 0.01);
}

// Keys are told apart by their whole code: keys of other layouts whose low byte is that of p, q or
// ENTER do nothing; Return and keypad Enter both calibrate. Each stray key is given time to reach
// the tool alone before the next key.
TEST_F(ToolLoop, OnlyTheKeysThemselvesAct) {
    auto tool = startTool({"--video", webcamVideo(), "--model", "classic", "--output", (run / "keys").string()});
    Operator user(*tool);
    ASSERT_TRUE(testsupport::waitForWindow("Frame", STEP_LIMIT));
    for (char const* stray : {"U0170", "U0171", "U3071", "U0E0D", "U010D"}) {
        user.press("Frame", stray);
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(tool->running());
    EXPECT_EQ(tool->standardOutput(), "");

    user.calibrate("Frame");  // Return
    ASSERT_TRUE(tool->waitForOutput(SEPARATOR, STEP_LIMIT, 2));
    const size_t before = occurrencesOf(tool->standardOutput(), COMPUTED);
    user.press("Frame", "KP_Enter");
    EXPECT_TRUE(tool->waitForOutput(COMPUTED, STEP_LIMIT, before + 1));
    EXPECT_EQ(user.quit("Frame", 2), 1);
}

// Closing the review window with the window manager ends the review; the tool goes on.
TEST_F(ToolLoop, ClosingTheReviewWindowEndsTheReview) {
    auto tool = startTool(
        {"--video", webcamVideo(), "--model", "classic", "--hdist", "0.2", "--output", (run / "closed").string()});
    Operator user(*tool);
    ASSERT_EQ(user.takePictures("Frame", 5), 5);
    user.calibrate("Frame");
    ASSERT_TRUE(testsupport::waitForWindow("Reprojected frame", STEP_LIMIT));
    // Asked again every half second until the review ends, and the window looked up each time: a
    // request that comes before the first picture closes the empty window, and the picture opens a
    // new one.
    auto const deadline = std::chrono::steady_clock::now() + STEP_LIMIT;
    while (!tool->waitForOutput(SEPARATOR, 500ms, 2) && std::chrono::steady_clock::now() < deadline) {
        if (auto const review = testsupport::waitForWindow("Reprojected frame", 0ms)) testsupport::closeWindow(*review);
    }
    EXPECT_EQ(user.quit("Frame", 1), 1);
}

// A source that opens but sends no frame: a warning once, and a window where q works.
TEST_F(ToolLoop, SourceWithoutFramesCanBeQuit) {
    const std::string empty = (run / "empty.avi").string();
    {
        cv::VideoWriter writer(empty, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, cv::Size(640, 480));
        ASSERT_TRUE(writer.isOpened());
    }
    auto tool = startTool({"--video", empty, "--fps", "2000000"});
    Operator user(*tool);
    user.press("Frame", "q");
    EXPECT_EQ(tool->waitForExit(STEP_LIMIT), 1);
    EXPECT_EQ(toolErrors(tool->standardError()),
              "WARNING: No frame has come from the source yet; still waiting. Press q in the \"Frame\" window to "
              "quit.\n");
    EXPECT_EQ(tool->standardOutput(), "Bye.\n");
}

// A working size that is not positive is accepted at start and refused, in one line, at the first frame.
TEST_F(ToolLoop, UnusableWorkingSizeEndsTheToolWithOneLine) {
    for (auto const& [width, height] :
         {std::pair{"0", "480"}, {"640", "-5"}, {"abc", "480"}, {"", "480"}, {"640", "-2147483648"}}) {
        SCOPED_TRACE(std::string(width) + " x " + height);
        auto tool = startTool({"--video", webcamVideo(), "--width", width, "--height", height});
        EXPECT_EQ(tool->waitForExit(STEP_LIMIT), 255);
        EXPECT_EQ(toolErrors(tool->standardError()),
                  "ERROR: The working size " + std::to_string(std::atoi(width)) + " x " +
                      std::to_string(std::atoi(height)) +
                      " cannot be used: '--width' and '--height' must be positive whole numbers.\n");
    }
}

// The smallest working size, 1 x 1, is taken: frames are shown and q quits as always.
TEST_F(ToolLoop, SmallestWorkingSizeIsTaken) {
    auto tool = startTool({"--video", webcamVideo(), "--width", "1", "--height", "1"});
    Operator user(*tool);
    EXPECT_EQ(user.quit("Frame", 0), 1);
    EXPECT_EQ(toolErrors(tool->standardError()), "");
    EXPECT_EQ(tool->standardOutput(), "Bye.\n");
}

}  // namespace
