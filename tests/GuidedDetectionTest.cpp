// The calibrator's side of guided capture: the assistant switch, detections that follow the
// assistant, the release when a solve starts, and pose-model recording.
#include "Calibrator.h"
#include "CalibratorTestPeer.h"
#include "JSON.h"
#include "Log.h"
#include "PoseModelFiles.h"
#include "SampleFrames.h"
#include "ScopedLogLevel.h"
#include "engine/InfoOverlay.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using testsupport::PosePoints;

constexpr size_t POSES = 6;

std::unique_ptr<Calibrator> webcamCalibrator() {
    return std::make_unique<Calibrator>(cv::Size(4, 11), 0.02f, Calibrator::MONOCULAR, 640, 480);
}

// The detector's own centres of the first sample frames: a model these frames match exactly.
std::vector<PosePoints> detectedPoses(size_t count) {
    auto calibrator = webcamCalibrator();
    std::vector<PosePoints> poses;
    for (size_t i = 0; i < count; ++i) {
        cv::Mat frame = testsupport::webcamFrame(i);
        std::vector<cv::Point2d> points;
        EXPECT_TRUE(calibrator->DetectPoints(frame, points, false)) << "sample frame " << i;
        poses.push_back(testsupport::toPosePoints(points));
    }
    return poses;
}

bool detect(Calibrator& calibrator, size_t sampleFrame, bool showInfo = false) {
    cv::Mat frame = testsupport::webcamFrame(sampleFrame);
    std::vector<cv::Point2d> points;
    return calibrator.DetectPoints(frame, points, showInfo);
}

bool waitForStatus(Calibrator& calibrator, int status) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (calibrator.GetStatus() != status) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class GuidedDetection : public testing::Test {
protected:
    static void SetUpTestSuite() { poses = new std::vector<PosePoints>(detectedPoses(POSES)); }
    static void TearDownTestSuite() { delete poses; }
    testsupport::ScopedLogLevel const errorsOnly{Log::LEVEL_ERROR};  // for the whole test, then restored
    void SetUp() override { testsupport::writePoseModel(modelPath, cv::Size(640, 480), *poses); }

    static std::vector<PosePoints>* poses;
    testsupport::ScratchDirectory scratch{true};  // recordings land in the working directory
    std::string modelPath = scratch.file("model.json");
    std::unique_ptr<Calibrator> calibrator = webcamCalibrator();
};

std::vector<PosePoints>* GuidedDetection::poses = nullptr;

TEST_F(GuidedDetection, AssistantSwitch) {
    EXPECT_EQ(calibrator->GetAssistantGoal(), -1);
    calibrator->DisableAssistant();  // none to release
    EXPECT_EQ(calibrator->GetAssistantGoal(), -1);

    calibrator->EnableAssistant(modelPath);
    EXPECT_EQ(calibrator->GetAssistantGoal(), static_cast<int>(POSES));
    testsupport::writePoseModel(scratch.file("short.json"), cv::Size(640, 480), {(*poses)[0], (*poses)[1]});
    calibrator->EnableAssistant(scratch.file("short.json"));  // replaces the first
    EXPECT_EQ(calibrator->GetAssistantGoal(), 2);

    calibrator->DisableAssistant();
    EXPECT_EQ(calibrator->GetAssistantGoal(), -1);
}

// An assistant whose model did not load is installed, but guides nothing.
TEST_F(GuidedDetection, AssistantWithoutAModelAddsNothing) {
    calibrator->EnableAssistant(scratch.file("absent.json"));
    EXPECT_EQ(calibrator->GetAssistantGoal(), -2);

    std::ofstream(scratch.file("broken.json")) << "{\"count\": ";
    EXPECT_THROW(calibrator->EnableAssistant(scratch.file("broken.json")), nlohmann::json::parse_error);
    EXPECT_EQ(calibrator->GetAssistantGoal(), -2);

    for (size_t i = 0; i < POSES; ++i) EXPECT_TRUE(detect(*calibrator, i));
    EXPECT_EQ(calibrator->GetNumberOfRecords(), 0);
}

TEST_F(GuidedDetection, MatchingDetectionsAddAndAdvance) {
    calibrator->EnableAssistant(modelPath);

    EXPECT_TRUE(detect(*calibrator, 1));  // found, but not the pose asked for
    EXPECT_EQ(calibrator->GetNumberOfRecords(), 0);
    EXPECT_TRUE(detect(*calibrator, 0));
    EXPECT_EQ(calibrator->GetNumberOfRecords(), 1);
    EXPECT_FALSE(calibrator->IsDetected());  // the add consumed the detection

    cv::Mat frame = testsupport::webcamFrame(0);  // the pose done already
    EXPECT_FALSE(calibrator->AddPoints(frame, false));
    frame = testsupport::webcamFrame(1);
    EXPECT_TRUE(calibrator->AddPoints(frame, false));  // the add is the assistant's, done once
    EXPECT_EQ(calibrator->GetNumberOfRecords(), 2);
    EXPECT_EQ(CalibratorTestPeer::imagePointsLeft(*calibrator)[1],
              std::vector<cv::Point2d>((*poses)[1].begin(), (*poses)[1].end()));
}

// The snapshot keeps the frame with the pose drawn; the grid and the overlay are drawn on the
// returned frame even without showInfo, and line 1 shows the goal.
TEST_F(GuidedDetection, FramesCarryThePoseTheGridAndTheGoal) {
    auto plain = webcamCalibrator();
    cv::Mat plainFrame = testsupport::webcamFrame(0);
    std::vector<cv::Point2d> points;
    ASSERT_TRUE(plain->DetectPoints(plainFrame, points, false));

    calibrator->EnableAssistant(modelPath);
    cv::Mat frame = testsupport::webcamFrame(0);
    ASSERT_TRUE(calibrator->DetectPoints(frame, points, false));
    ASSERT_EQ(calibrator->GetNumberOfRecords(), 1);
    const cv::Mat snapshot = CalibratorTestPeer::snapshotFramesLeft(*calibrator)[0];
    EXPECT_GT(cv::norm(snapshot, plainFrame, cv::NORM_INF), 100);  // the pose's drawing
    EXPECT_GT(cv::norm(frame, snapshot, cv::NORM_INF), 100);       // plus the grid and overlay

    cv::Mat overlay(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
    calibrator->drawInfo(overlay, 0.01);
    cv::Mat expected(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
    auto const line = InfoOverlay::compose(1, static_cast<int>(POSES), overlay.size(), 100, 0.01)[0];
    ASSERT_EQ(line.text, "snapshot: 1 / 6");
    cv::putText(expected, line.text, line.origin, cv::FONT_HERSHEY_DUPLEX, 0.5, line.colour, 1, cv::LINE_AA);
    const cv::Rect lineOne(0, 46, 640, 18);
    EXPECT_EQ(cv::norm(overlay(lineOne), expected(lineOne), cv::NORM_INF), 0);
}

// After the last pose the rational solve starts by itself; it ends guided capture.
TEST_F(GuidedDetection, LastPoseStartsTheSolve) {
    calibrator->EnableAssistant(modelPath);
    for (size_t i = 0; i < POSES; ++i) ASSERT_TRUE(detect(*calibrator, i, true));
    EXPECT_EQ(calibrator->GetNumberOfRecords(), static_cast<int>(POSES));

    ASSERT_TRUE(waitForStatus(*calibrator, Calibrator::STATUS_COMPLETED));
    EXPECT_EQ(calibrator->GetAssistantGoal(), -1);
    EXPECT_EQ(calibrator->GetDistCoefs().cols, 14);  // the rational model
    EXPECT_TRUE(detect(*calibrator, 0, true));       // detection goes on without the assistant
    EXPECT_EQ(calibrator->GetNumberOfRecords(), static_cast<int>(POSES));
}

TEST_F(GuidedDetection, AnySolveStartReleasesTheAssistant) {
    calibrator->EnableAssistant(modelPath);
    for (PosePoints const& pose : *poses) calibrator->AddPoints(std::vector<cv::Point2d>(pose.begin(), pose.end()));
    calibrator->ComputeCalibration(Calibrator::MODEL_CLASSIC);
    EXPECT_EQ(calibrator->GetAssistantGoal(), -1);

    calibrator->EnableAssistant(modelPath);  // refused solves release nothing
    calibrator->Reset();
    EXPECT_EQ(calibrator->ComputeCalibration(Calibrator::MODEL_CLASSIC), -1.0f);
    EXPECT_EQ(calibrator->GetAssistantGoal(), static_cast<int>(POSES));
}

// Three detections added during a recording become a model that an assistant follows.
TEST_F(GuidedDetection, RecordingWritesTheAddedDetectionsAsPoses) {
    calibrator->StartModelRecording();
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(detect(*calibrator, i));
        calibrator->StartModelRecording();  // already recording: changes nothing
        ASSERT_TRUE(calibrator->AddPoints());
    }
    EXPECT_FALSE(calibrator->AddPoints());  // nothing detected: nothing recorded
    calibrator->AddPoints(std::vector<cv::Point2d>((*poses)[3].begin(), (*poses)[3].end()));  // never recorded
    ASSERT_FALSE(std::filesystem::exists("model_tmp.json"));
    calibrator->StopModelRecording();

    JSON model;
    ASSERT_TRUE(model.load("model_tmp.json"));
    EXPECT_EQ(model.readInt("count"), 3);
    EXPECT_EQ(model.readInt("imgWidth"), 640);
    EXPECT_EQ(model.readInt("imgHeight"), 480);
    for (int k = 0; k < 3; ++k) {
        const cv::Mat pose = model.readMat("points" + std::to_string(k));
        EXPECT_EQ(pose.type(), CV_32FC2);
        EXPECT_EQ(pose.size(), cv::Size(1, 44));
        EXPECT_EQ(PosePoints(pose.begin<cv::Point2f>(), pose.end<cv::Point2f>()), (*poses)[k]);
    }
    EXPECT_FALSE(model.toJson().find("points3") != std::string::npos);

    auto follower = webcamCalibrator();
    follower->EnableAssistant("model_tmp.json");
    EXPECT_EQ(follower->GetAssistantGoal(), 3);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(detect(*follower, i));
    EXPECT_EQ(follower->GetNumberOfRecords(), 3);
}

TEST_F(GuidedDetection, StoppingWithoutARecordingWritesNothingAndDestructionSavesOne) {
    calibrator->StopModelRecording();
    EXPECT_FALSE(std::filesystem::exists("model_tmp.json"));

    calibrator->StartModelRecording();
    ASSERT_TRUE(detect(*calibrator, 0));
    ASSERT_TRUE(calibrator->AddPoints());
    calibrator->EnableAssistant(modelPath);
    calibrator.reset();

    JSON model;
    ASSERT_TRUE(model.load("model_tmp.json"));
    EXPECT_EQ(model.readInt("count"), 1);
}

}  // namespace
