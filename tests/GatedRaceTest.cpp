// Races made certain: a test gate pauses one thread at the point where another may come in, and
// what must hold on every schedule is checked afterwards.
#include "Calibrator.h"
#include "CalibratorTestPeer.h"
#include "Log.h"
#include "PoseModelFiles.h"
#include "SampleFrames.h"
#include "ScopedLogLevel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::PosePoints;

std::unique_ptr<Calibrator> webcamCalibrator() {
    return std::make_unique<Calibrator>(cv::Size(4, 11), 0.02f, Calibrator::MONOCULAR, 640, 480);
}

std::vector<cv::Point2d> detect(Calibrator& calibrator, size_t sampleFrame) {
    cv::Mat frame = testsupport::webcamFrame(sampleFrame);
    std::vector<cv::Point2d> points;
    EXPECT_TRUE(calibrator.DetectPoints(frame, points, false)) << "sample frame " << sampleFrame;
    return points;
}

// Holds the first thread that arrives until it is opened; later ones pass. Every wait is bounded.
class Gate {
public:
    void arrive() {
        std::unique_lock<std::mutex> lock(mutex);
        if (reached) return;
        reached = true;
        changed.notify_all();
        changed.wait_for(lock, 60s, [this] { return opened; });
    }
    bool waitUntilReached() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [this] { return reached; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool opened = false;
};

// A calibrator guided by a model whose poses are the detector's centres of sample frames 0 to 2.
class GuidedStepRace : public testing::Test {
protected:
    void SetUp() override {
        // OpenCV's own worker pool synchronises inside a library ThreadSanitizer cannot see; without
        // it OpenCV runs on the calling threads.
        cv::setNumThreads(0);
        Log::LOG_LEVEL = 1;
        auto finder = webcamCalibrator();
        std::vector<PosePoints> poses;
        for (size_t i = 0; i < 3; ++i) poses.push_back(testsupport::toPosePoints(detect(*finder, i)));
        testsupport::writePoseModel(modelPath, cv::Size(640, 480), poses);
        calibrator->EnableAssistant(modelPath);
        CalibratorTestPeer::setGuidedStepProbe(*calibrator, [this] { gate.arrive(); });
    }
    testsupport::ScopedLogLevel const restored{Log::LOG_LEVEL};  // a test may change the level

    // Detects sample frame 0, which matches the first pose, and runs `meanwhile` on another thread
    // while that detection's guided step is held; `meanwhile` gets a second to end before the
    // step goes on. Returns the centres the paused detection found.
    std::vector<cv::Point2d> detectFirstPoseWhile(std::function<void()> meanwhile) {
        std::future<std::vector<cv::Point2d>> detection =
            std::async(std::launch::async, [this] { return detect(*calibrator, 0); });
        EXPECT_TRUE(gate.waitUntilReached());
        std::future<void> other = std::async(std::launch::async, std::move(meanwhile));
        other.wait_for(1s);  // ends only where the guided step lets it
        gate.open();
        other.get();
        return detection.get();
    }

    testsupport::ScratchDirectory scratch;
    std::string modelPath = scratch.file("model.json");
    std::unique_ptr<Calibrator> calibrator = webcamCalibrator();
    Gate gate;
};

// Once DisableAssistant has returned, no detection adds a snapshot or moves an assistant on.
TEST_F(GuidedStepRace, ReleasedAssistantAddsNothing) {
    int recordsWhenDisabled = -1;
    detectFirstPoseWhile([&] {
        calibrator->DisableAssistant();
        recordsWhenDisabled = calibrator->GetNumberOfRecords();
    });
    EXPECT_EQ(calibrator->GetNumberOfRecords(), recordsWhenDisabled);
    EXPECT_EQ(calibrator->GetAssistantGoal(), -1);
}

// The snapshot holds the centres the assistant validated, not those of a detection in between.
TEST_F(GuidedStepRace, SnapshotHoldsTheValidatedCentres) {
    std::vector<cv::Point2d> other;
    const std::vector<cv::Point2d> validated = detectFirstPoseWhile([&] { other = detect(*calibrator, 5); });
    ASSERT_NE(other, validated);
    ASSERT_EQ(calibrator->GetNumberOfRecords(), 1);
    EXPECT_EQ(CalibratorTestPeer::imagePointsLeft(*calibrator)[0], validated);
}

// The status reply waits for no detection: asked while a detection is held inside its guided step
// (with the detection lock), it answers at once, with the values of before that detection.
TEST_F(GuidedStepRace, StatusReplyAnswersWhileADetectionIsHeld) {
    std::future<std::vector<cv::Point2d>> detection =
        std::async(std::launch::async, [this] { return detect(*calibrator, 0); });
    ASSERT_TRUE(gate.waitUntilReached());
    std::future<std::string> reply = std::async(std::launch::async, [this] { return calibrator->GetStatus_Oxa(); });
    bool const answeredWhileHeld = reply.wait_for(60s) == std::future_status::ready;
    gate.open();
    detection.get();
    ASSERT_TRUE(answeredWhileHeld) << "the status reply waited for the detection";
    const nlohmann::json fields = nlohmann::json::parse(reply.get());
    EXPECT_EQ(fields["op"], "cs");
    EXPECT_EQ(fields["ii"], Calibrator::STATUS_NOT_READY);
    EXPECT_EQ(fields["ni"], 0);
    EXPECT_FALSE(fields.contains("cj"));
    EXPECT_EQ(nlohmann::json::parse(calibrator->GetStatus_Oxa())["ni"], 1);  // the matched pose, once it is added
}

// A solve answers the error it computed, even when an add or reset clears the field as soon as
// the status is out: here the field is cleared while the solve waits to publish the status.
TEST(SolveRace, ReturnsTheComputedErrorNotTheField) {
    auto calibrator = webcamCalibrator();
    std::unique_lock<std::mutex> statusHeld(CalibratorTestPeer::statusMutex(*calibrator));
    std::future<float> solve =
        std::async(std::launch::async, [&] { return CalibratorTestPeer::publishSolve(*calibrator, 0.25); });
    auto const bound = std::chrono::steady_clock::now() + 60s;
    while (CalibratorTestPeer::rms(*calibrator) != 0.25f && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(CalibratorTestPeer::rms(*calibrator), 0.25f);
    CalibratorTestPeer::setRms(*calibrator, -1.0f);
    statusHeld.unlock();
    EXPECT_EQ(solve.get(), 0.25f);
}

}  // namespace
