// The single-camera results lensquire-batch writes, used by Lensquire's stereo calibration as its
// calibration files: the real binaries on the bundled sample, under a private X server.
#include "ChildProcess.h"
#include "JSON.h"
#include "RenderedVideo.h"
#include "StereoRig.h"
#include "ToolOperator.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace testsupport::tool_lines;

constexpr std::chrono::minutes RUN_LIMIT{10};

TEST(BatchResultInTool, LensquireStereoCalibrationReadsTheBatchCameraResults) {
    const fs::path folder = fs::temp_directory_path() / ("BatchResultInToolTest-" + std::to_string(getpid()));
    fs::create_directories(folder / "work");
    struct Cleanup {
        fs::path path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup{folder};

    auto const sample = testsupport::runProgram({MAKE_BATCH_SAMPLE_BINARY, (folder / "sample").string()}, RUN_LIMIT);
    ASSERT_EQ(sample.exitCode, 0) << sample.errors;
    const std::string left = (folder / "sample" / "left.avi").string();
    const std::string right = (folder / "sample" / "right.avi").string();
    const std::string cameras = (folder / "cameras").string();
    auto const batch = testsupport::runProgram(
        {LENSQUIRE_BATCH_BINARY, "--video", left, "--video_right", right, "--max_views", "15", "--output", cameras},
        RUN_LIMIT);
    ASSERT_EQ(batch.exitCode, 0) << batch.output << batch.errors;

    // The tool plays its videos while the keys arrive: long ones, so that every press finds a frame
    // of the pair with the sheet in both views.
    const testsupport::StereoRig rig;
    const testsupport::StereoFrames frames = testsupport::renderStereoFrames(rig, rig.sharedPoses(120, 3));
    const std::string longLeft = (folder / "long-left.avi").string();
    const std::string longRight = (folder / "long-right.avi").string();
    testsupport::writeVideo(longLeft, frames.left);
    testsupport::writeVideo(longRight, frames.right);

    try {
        testsupport::XvfbDisplay display;
        const std::string output = (folder / "stereo").string();
        testsupport::ChildProcess tool(
            {LENSQUIRE_BINARY, "--video", longLeft, "--video_right", longRight, "--calib_left", cameras + ".left.json",
             "--calib_right", cameras + ".right.json", "--hdist", "0.2", "--output", output},
            (folder / "work").string());
        testsupport::Operator user(tool);
        ASSERT_EQ(user.takePictures("Frame", 8), 8);
        user.calibrate("Frame");
        EXPECT_EQ(user.quit("Frame", 1), 1);

        std::ifstream manifestFile(folder / "sample" / "sample.json");
        double const baseline = nlohmann::json::parse(manifestFile)["stereo"]["baseline"];
        JSON result;
        ASSERT_TRUE(result.load(output + ".json")) << tool.standardOutput() << tool.standardError();
        EXPECT_NEAR(cv::norm(result.readMat("T")), baseline, 0.01 * baseline);
        EXPECT_NEAR(cv::norm(result.readMat("T")), rig.baseline(), 0.01 * rig.baseline());
        // The tool kept both cameras as the batch results give them.
        JSON leftCamera;
        ASSERT_TRUE(leftCamera.load(cameras + ".left.json"));
        EXPECT_EQ(cv::norm(result.readMat("cameraMatrix"), leftCamera.readMat("cameraMatrix")), 0.0);
    } catch (std::exception const& e) {
        FAIL() << e.what();
    }
}

}  // namespace
