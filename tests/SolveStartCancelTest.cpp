// The start of a threaded solve is seen as soon as the start returns, and a running solve stops
// when it is cancelled or its calibrator is destroyed, leaving the calibrator as before the solve.
#include "Calibrator.h"
#include "CalibratorTestPeer.h"
#include "Eventually.h"
#include "Log.h"
#include "PoseModelFiles.h"
#include "SampleFrames.h"
#include "ScopedLogLevel.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Generous for a loaded two-core machine under a sanitizer; a stopped solve takes milliseconds.
constexpr auto RETURN_LIMIT = 5s;
// A full-model solve of this many views takes seconds unstopped (2.3 s for 348 unloaded).
constexpr int LARGE_STORE = 400;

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

// The library's lines, for the ones a stop logs.
std::mutex logMutex;
std::vector<std::string> logLines;
bool keepLine(int, char const* line, std::size_t length) {
    std::lock_guard<std::mutex> lock(logMutex);
    logLines.emplace_back(line, length);
    return true;
}
bool logged(std::string const& part) {
    std::lock_guard<std::mutex> lock(logMutex);
    for (std::string const& line : logLines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

std::unique_ptr<Calibrator> newCalibrator(int mode) {
    return std::make_unique<Calibrator>(cv::Size(4, 11), 0.02f, mode, 640, 480);
}

// The sheet's centres seen by a 640 x 480 camera with a little distortion from random poses, and
// by a second camera 0.12 m to its right when `right` is given.
void addSyntheticViews(Calibrator& calibrator, int count, unsigned seed, bool stereo) {
    std::vector<cv::Point3d> const& sheet = CalibratorTestPeer::objectTemplate(calibrator);
    const cv::Matx33d K(600, 0, 322, 0, 604, 238, 0, 0, 1);
    const cv::Mat distortion = (cv::Mat_<double>(1, 5) << -0.12, 0.05, 0.001, -0.001, 0);
    const cv::Vec3d pairRotation(0.01, -0.05, 0.002), pairTranslation(-0.12, 0.001, 0.002);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> tilt(-0.35, 0.35), shift(-0.05, 0.05), depth(0.35, 0.6);
    for (int i = 0; i < count; ++i) {
        // The sheet spans about 0.14 x 0.2 m from its first circle; centre it in the view.
        const cv::Vec3d rvec(tilt(random), tilt(random), tilt(random));
        const cv::Vec3d tvec(-0.07 + shift(random), -0.1 + shift(random), depth(random));
        std::vector<cv::Point2d> left, right;
        cv::projectPoints(sheet, rvec, tvec, K, distortion, left);
        if (!stereo) {
            calibrator.AddPoints(left);
            continue;
        }
        cv::Vec3d rvecRight, tvecRight;
        cv::composeRT(rvec, tvec, pairRotation, pairTranslation, rvecRight, tvecRight);
        cv::projectPoints(sheet, rvecRight, tvecRight, K, distortion, right);
        calibrator.AddStereoPoints(left, right);
    }
}

// A single-camera result of the synthetic camera, as the stereo solve takes it.
std::string syntheticResult(unsigned seed) {
    auto single = newCalibrator(Calibrator::MONOCULAR);
    addSyntheticViews(*single, 8, seed, false);
    EXPECT_GT(single->ComputeCalibration(Calibrator::MODEL_RATIONAL), 0.0f);
    return single->SaveResult(false, "");
}

class SolveStart : public testing::Test {
protected:
    void SetUp() override {
        // OpenCV's own worker pool synchronises inside a library ThreadSanitizer cannot see.
        cv::setNumThreads(0);
        Log::LOG_LEVEL = 1;
    }
    testsupport::ScopedLogLevel const restored{Log::LOG_LEVEL};
};

struct StartCase {
    char const* name;
    int mode;
    int model;
};

class BackToBackStart : public SolveStart, public testing::WithParamInterface<StartCase> {};

// With the solve's thread held before it solves, the first start has already switched to
// STATUS_PROGRESS when it returns, a second start is refused and not counted as an ended solve,
// and exactly the first one ends, with a result.
TEST_P(BackToBackStart, SecondStartIsRefusedAndOnlyTheFirstEnds) {
    StartCase const& start = GetParam();
    bool const stereo = start.mode == Calibrator::STEREO;
    auto calibrator = newCalibrator(start.mode);
    addSyntheticViews(*calibrator, 8, 7, stereo);
    ASSERT_EQ(calibrator->GetStatus(), Calibrator::STATUS_READY);
    const std::string result = stereo ? syntheticResult(11) : std::string();
    auto startSolve = [&] {
        if (stereo)
            calibrator->ComputeCalibrationStereoMultithread(result, result, start.model);
        else
            calibrator->ComputeCalibrationMultithread(start.model);
    };
    Gate gate;
    CalibratorTestPeer::setDetachedSolveProbe(*calibrator, [&gate] { gate.arrive(); });

    startSolve();
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_PROGRESS) << "right after the start returned";
    ASSERT_TRUE(gate.waitUntilReached());
    startSolve();
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_PROGRESS);
    EXPECT_EQ(calibrator->EndedSolves(), 0u) << "the refused start counted as an ended solve";

    gate.open();
    CalibratorTestPeer::waitForDetachedSolves(*calibrator);
    EXPECT_EQ(calibrator->EndedSolves(), 1u);
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_COMPLETED) << calibrator->LastSolveError();
    EXPECT_EQ(calibrator->GetNumberOfRecords(), 8);
}

INSTANTIATE_TEST_SUITE_P(EverySolve, BackToBackStart,
                         testing::Values(StartCase{"classic", Calibrator::MONOCULAR, Calibrator::MODEL_CLASSIC},
                                         StartCase{"rational", Calibrator::MONOCULAR, Calibrator::MODEL_RATIONAL},
                                         StartCase{"full", Calibrator::MONOCULAR, Calibrator::MODEL_FULL},
                                         StartCase{"stereo", Calibrator::STEREO, Calibrator::MODEL_RATIONAL}),
                         [](testing::TestParamInfo<StartCase> const& info) { return std::string(info.param.name); });

// Guided capture: the detection that matches the last pose starts the solve before any other
// detection comes in, so a second frame of that pose, taken while the solve's thread is held,
// adds no snapshot and starts no solve.
TEST_F(SolveStart, GuidedLastPoseIsStoredOnce) {
    testsupport::ScratchDirectory scratch;
    const std::string modelPath = scratch.file("model.json");
    auto calibrator = newCalibrator(Calibrator::MONOCULAR);
    std::vector<testsupport::PosePoints> poses;
    auto detect = [](Calibrator& target, size_t frameIndex) {
        cv::Mat frame = testsupport::webcamFrame(frameIndex);
        std::vector<cv::Point2d> points;
        EXPECT_TRUE(target.DetectPoints(frame, points, false)) << "sample frame " << frameIndex;
        return points;
    };
    {
        auto finder = newCalibrator(Calibrator::MONOCULAR);
        for (size_t i = 0; i < 5; ++i) poses.push_back(testsupport::toPosePoints(detect(*finder, i)));
    }
    testsupport::writePoseModel(modelPath, cv::Size(640, 480), poses);
    calibrator->EnableAssistant(modelPath);
    ASSERT_EQ(calibrator->GetAssistantGoal(), 5);
    Gate gate;
    CalibratorTestPeer::setDetachedSolveProbe(*calibrator, [&gate] { gate.arrive(); });

    for (size_t i = 0; i < 5; ++i) detect(*calibrator, i);
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_PROGRESS);
    ASSERT_TRUE(gate.waitUntilReached());
    detect(*calibrator, 4);
    EXPECT_EQ(calibrator->GetNumberOfRecords(), 5) << "the last pose was stored twice";

    gate.open();
    CalibratorTestPeer::waitForDetachedSolves(*calibrator);
    EXPECT_EQ(calibrator->EndedSolves(), 1u);
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_COMPLETED) << calibrator->LastSolveError();
    EXPECT_EQ(calibrator->GetNumberOfRecords(), 5);
}

class SolveCancel : public SolveStart {
protected:
    void SetUp() override {
        SolveStart::SetUp();
        Log::LOG_LEVEL = 4;  // the stop's line is at info level; the sink keeps every line off standard output
        {
            std::lock_guard<std::mutex> lock(logMutex);
            logLines.clear();
        }
        Log::setSink(keepLine);
    }
    void TearDown() override { Log::setSink(nullptr); }
};

class LargeSolveCancel : public SolveCancel, public testing::WithParamInterface<bool> {};

// A large full-model solve, on a thread of its own or on a caller's, stops within the bound once
// cancelled, and the calibrator is as before: status, snapshots and status reply; the stop is
// logged; a later solve runs to its end.
TEST_P(LargeSolveCancel, StopsAndLeavesTheCalibratorAsBefore) {
    bool const detached = GetParam();
    auto calibrator = newCalibrator(Calibrator::MONOCULAR);
    addSyntheticViews(*calibrator, LARGE_STORE, 3, false);
    const std::string before = calibrator->GetStatus_Oxa();
    ASSERT_EQ(calibrator->GetStatus(), Calibrator::STATUS_READY);

    std::future<float> onCaller;
    if (detached) {
        calibrator->ComputeCalibrationMultithread(Calibrator::MODEL_FULL);
    } else {
        onCaller =
            std::async(std::launch::async, [&] { return calibrator->ComputeCalibration(Calibrator::MODEL_FULL); });
        ASSERT_TRUE(testsupport::eventually([&] { return calibrator->GetStatus() == Calibrator::STATUS_PROGRESS; }));
    }
    std::future<bool> cancel = std::async(std::launch::async, [&] { return calibrator->CancelSolve(); });
    ASSERT_EQ(cancel.wait_for(RETURN_LIMIT), std::future_status::ready) << "the cancel did not return in time";
    EXPECT_TRUE(cancel.get());
    if (!detached) {
        ASSERT_EQ(onCaller.wait_for(RETURN_LIMIT), std::future_status::ready);
        EXPECT_EQ(onCaller.get(), -1.0f);
    }

    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_READY);
    EXPECT_EQ(calibrator->GetNumberOfRecords(), LARGE_STORE);
    EXPECT_EQ(calibrator->GetStatus_Oxa(), before);
    EXPECT_TRUE(calibrator->GetK().empty());
    EXPECT_EQ(calibrator->LastSolveError(), "The solve was cancelled.");
    EXPECT_TRUE(logged("The solve was cancelled"));
    EXPECT_EQ(calibrator->EndedSolves(), detached ? 1u : 0u);
    EXPECT_FALSE(calibrator->CancelSolve()) << "nothing runs any more";

    calibrator->Reset();
    addSyntheticViews(*calibrator, 8, 5, false);
    EXPECT_GT(calibrator->ComputeCalibration(Calibrator::MODEL_CLASSIC), 0.0f) << "a later solve was stopped";
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_COMPLETED);
}

INSTANTIATE_TEST_SUITE_P(BothThreads, LargeSolveCancel, testing::Bool(), [](testing::TestParamInfo<bool> const& info) {
    return std::string(info.param ? "Detached" : "OnTheCallersThread");
});

// A solve cancelled after an earlier one completed leaves that one's result and status: the
// solve's thread is held until the stop is asked for, so it stops at its first poll.
TEST_F(SolveCancel, KeepsTheEarlierResult) {
    auto calibrator = newCalibrator(Calibrator::MONOCULAR);
    addSyntheticViews(*calibrator, 8, 9, false);
    ASSERT_GT(calibrator->ComputeCalibration(Calibrator::MODEL_CLASSIC), 0.0f);
    const std::string before = calibrator->GetStatus_Oxa();
    const cv::Mat K = calibrator->GetK().clone();
    Gate gate;
    CalibratorTestPeer::setDetachedSolveProbe(*calibrator, [&gate] { gate.arrive(); });

    calibrator->ComputeCalibrationMultithread(Calibrator::MODEL_FULL);
    ASSERT_TRUE(gate.waitUntilReached());
    std::future<bool> cancel = std::async(std::launch::async, [&] { return calibrator->CancelSolve(); });
    ASSERT_TRUE(testsupport::eventually([&] { return CalibratorTestPeer::solveStopRequested(*calibrator); }));
    gate.open();
    ASSERT_EQ(cancel.wait_for(RETURN_LIMIT), std::future_status::ready);
    EXPECT_TRUE(cancel.get());

    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_COMPLETED);
    EXPECT_EQ(calibrator->GetStatus_Oxa(), before);
    EXPECT_EQ(cv::norm(calibrator->GetK(), K, cv::NORM_INF), 0.0);
    EXPECT_TRUE(logged("The solve was cancelled"));
}

// Destroying a calibrator stops its running solve instead of waiting for its end.
TEST_F(SolveCancel, DestructionStopsTheRunningSolve) {
    auto calibrator = newCalibrator(Calibrator::MONOCULAR);
    addSyntheticViews(*calibrator, LARGE_STORE, 4, false);
    calibrator->ComputeCalibrationMultithread(Calibrator::MODEL_FULL);
    ASSERT_EQ(calibrator->GetStatus(), Calibrator::STATUS_PROGRESS);
    std::future<void> destruction = std::async(std::launch::async, [&] { calibrator.reset(); });
    ASSERT_EQ(destruction.wait_for(RETURN_LIMIT), std::future_status::ready) << "the destruction waited for the solve";
    destruction.get();
    EXPECT_TRUE(logged("The solve was cancelled"));
}

}  // namespace
