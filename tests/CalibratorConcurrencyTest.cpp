#include "Calibrator.h"
#include "CalibratorTestPeer.h"
#include "JSON.h"
#include "Log.h"
#include "PoseModelFiles.h"
#include "SampleFrames.h"
#include "SampleSnapshots.h"
#include "ScopedLogLevel.h"
#include "StartGate.h"
#include "StdoutRecorder.h"

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace {

class Concurrency : public ::testing::Test {
protected:
    // The debug lines of thousands of adds say nothing here.
    testsupport::ScopedLogLevel const errorsOnly{Log::LEVEL_ERROR};  // for the whole test, then restored
    void SetUp() override {
        // OpenCV's own worker pool synchronises inside a library ThreadSanitizer cannot see, which it
        // would report as races; without it OpenCV runs on the calling threads, ours still overlap.
        cv::setNumThreads(0);
        for (size_t i = 0; i < 4; ++i) frames.push_back(testsupport::webcamFrame(i * 3));
        frames.push_back(testsupport::blankWebcamFrame());
        hdist = static_cast<float>(testsupport::webcamRenderer().layout().hdist);
    }

    static void expectStoreInvariants(Calibrator const& calibrator, bool stereo) {
        auto const sizes = CalibratorTestPeer::storeSizes(calibrator);
        EXPECT_EQ(sizes.imagePointsLeft, sizes.objectPoints);
        EXPECT_EQ(sizes.snapshotFramesLeft, sizes.objectPoints);
        EXPECT_EQ(sizes.imagePointsRight, stereo ? sizes.objectPoints : 0u);
        EXPECT_EQ(sizes.snapshotFramesRight, stereo ? sizes.objectPoints : 0u);
        for (auto const& centres : CalibratorTestPeer::imagePointsLeft(calibrator)) EXPECT_EQ(centres.size(), 44u);
        for (auto const& centres : CalibratorTestPeer::imagePointsRight(calibrator)) EXPECT_EQ(centres.size(), 44u);
        for (cv::Mat const& frame : CalibratorTestPeer::snapshotFramesLeft(calibrator)) {
            EXPECT_EQ(frame.size(), cv::Size(640, 480));
        }
    }

    std::vector<cv::Mat> frames;
    float hdist = 0.0f;
};

TEST_F(Concurrency, TwoDetectorsAndAnAdderWhoResets) {
    Calibrator calibrator(cv::Size(4, 11), hdist, Calibrator::MONOCULAR, 640, 480);
    int const rounds = 40;
    testsupport::StartGate gate(3);
    std::atomic<int> found{0};

    auto detector = [&](int offset) {
        gate.arriveAndWait();
        std::vector<cv::Point2d> points;
        for (int i = 0; i < rounds; ++i) {
            cv::Mat frame = frames[(i + offset) % frames.size()].clone();
            if (calibrator.DetectPoints(frame, points, i % 2 == 0)) ++found;
            calibrator.IsDetected();
            calibrator.SetFlipImage(i % 3 == 0);
        }
    };
    std::atomic<bool> detecting{true};
    std::thread first(detector, 0), second(detector, 2);
    std::thread adder([&] {
        gate.arriveAndWait();
        std::vector<cv::Point2d> centres(44, cv::Point2d(320, 240));
        for (int i = 0; detecting; ++i) {
            calibrator.AddPoints();
            if (i % 5 == 0) calibrator.AddPoints(centres);
            if (i % 11 == 0) calibrator.Reset();
            calibrator.GetNumberOfRecords();
            calibrator.GetStatus();
            std::this_thread::yield();
        }
    });
    first.join();
    second.join();
    detecting = false;
    adder.join();

    EXPECT_GT(found.load(), 0);
    expectStoreInvariants(calibrator, false);
    int const count = calibrator.GetNumberOfRecords();
    EXPECT_EQ(calibrator.GetStatus(), count >= 5 ? Calibrator::STATUS_READY : Calibrator::STATUS_NOT_READY);
}

TEST_F(Concurrency, StereoDetectorsAndAnAdderWhoResets) {
    Calibrator calibrator(cv::Size(4, 11), hdist, Calibrator::STEREO, 640, 480);
    int const rounds = 25;
    testsupport::StartGate gate(3);

    auto detector = [&](int offset) {
        gate.arriveAndWait();
        std::vector<cv::Point2d> left, right;
        for (int i = 0; i < rounds; ++i) {
            cv::Mat frameLeft = frames[(i + offset) % frames.size()].clone();
            cv::Mat frameRight = frames[(i + offset + 1) % frames.size()].clone();
            if (i % 4 == 3) {
                calibrator.AddStereoPoints(frameLeft, frameRight, true);
            } else {
                calibrator.DetectStereoPoints(frameLeft, frameRight, left, right, i % 2 == 0);
            }
        }
    };
    std::atomic<bool> detecting{true};
    std::thread first(detector, 0), second(detector, 1);
    std::thread adder([&] {
        gate.arriveAndWait();
        for (int i = 0; detecting; ++i) {
            calibrator.AddStereoPoints();
            if (i % 9 == 0) calibrator.Reset();
            std::this_thread::yield();
        }
    });
    first.join();
    second.join();
    detecting = false;
    adder.join();

    expectStoreInvariants(calibrator, true);
}

// Solves started from two threads at once and detached, while detections, adds, resets and result
// readers keep running: one solve at a time, the store untouched meanwhile, results whole. The
// first solve is certain to succeed: it starts before any other solve and before the first reset,
// on a store that adds only grow; everything after it races freely.
TEST_F(Concurrency, SolvesAmongDetectionsAddsAndReaders) {
    auto calibrator = testsupport::webcamCalibrator(6);
    int const rounds = 12;
    testsupport::StartGate gate(5);
    std::atomic<bool> running{true};
    std::promise<void> firstSolveDone;
    const std::shared_future<void> afterFirstSolve = firstSolveDone.get_future().share();
    float firstRms = 0.0f;

    auto solveRounds = [&](int count) {
        for (int i = 0; i < count; ++i) {
            calibrator->ComputeCalibration(Calibrator::MODEL_CLASSIC);
            calibrator->ComputeCalibrationMultithread(Calibrator::MODEL_CLASSIC);
        }
    };
    std::thread firstSolver([&] {
        gate.arriveAndWait();
        firstRms = calibrator->ComputeCalibration(Calibrator::MODEL_CLASSIC);
        firstSolveDone.set_value();
        solveRounds(2);
    });
    std::thread secondSolver([&] {
        gate.arriveAndWait();
        afterFirstSolve.wait();
        solveRounds(3);
    });
    std::thread detector([&] {
        gate.arriveAndWait();
        std::vector<cv::Point2d> points;
        for (int i = 0; i < rounds; ++i) {
            cv::Mat frame = frames[i % frames.size()].clone();
            calibrator->DetectPoints(frame, points, true);
        }
    });
    std::thread adder([&] {
        gate.arriveAndWait();
        for (int i = 0; running; ++i) {
            calibrator->AddPoints();
            if (i % 50 == 49) {
                afterFirstSolve.wait();
                calibrator->Reset();
            }
            std::this_thread::yield();
        }
    });
    std::thread reader([&] {
        gate.arriveAndWait();
        while (running) {
            const cv::Mat K = calibrator->GetK();
            if (!K.empty()) {
                EXPECT_EQ(K.size(), cv::Size(3, 3));
            }
            const cv::Mat distCoefs = calibrator->GetDistCoefs();
            if (!distCoefs.empty()) {
                EXPECT_EQ(distCoefs.size(), cv::Size(5, 1));
            }
            calibrator->GetRMS();
            calibrator->SaveResult(false, "");
            calibrator->GetNumberOfRecords();
            std::this_thread::yield();
        }
    });
    firstSolver.join();
    secondSolver.join();
    detector.join();
    CalibratorTestPeer::waitForDetachedSolves(*calibrator);
    running = false;
    adder.join();
    reader.join();

    EXPECT_GT(firstRms, 0.0f);
    EXPECT_NE(calibrator->GetStatus(), Calibrator::STATUS_PROGRESS);
    expectStoreInvariants(*calibrator, false);
}

// Status replies while another thread solves, keeps the result a moment and resets: a reply that
// says completed carries the whole result document, and no reply logs an error (the reset must not
// fall between the reply's status and its result).
TEST_F(Concurrency, StatusRepliesBetweenSolvesAndResets) {
    auto calibrator = testsupport::webcamCalibrator(6);
    const std::vector<std::vector<cv::Point2d>> snapshots = CalibratorTestPeer::imagePointsLeft(*calibrator);
    int completedReplies = 0, repliesWithoutResult = 0, resultsWithoutCamera = 0;
    std::string logged;
    {
        testsupport::StdoutRecorder recorder;  // holds gtest's own output too until it ends
        std::atomic<bool> running{true};
        std::thread solver([&] {
            for (int round = 0; round < 40; ++round) {
                calibrator->ComputeCalibration(Calibrator::MODEL_CLASSIC);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                calibrator->Reset();
                for (const auto& points : snapshots) calibrator->AddPoints(points);
            }
            running = false;
        });
        while (running) {
            JSON reply;
            reply.fromJson(calibrator->GetStatus_Oxa());
            if (reply.readInt("ii") != Calibrator::STATUS_COMPLETED) continue;
            ++completedReplies;
            const std::string document = reply.readString("cj");
            if (document.empty()) {
                ++repliesWithoutResult;
                continue;
            }
            JSON result;
            result.fromJson(document);
            if (result.readMat("cameraMatrix").size() != cv::Size(3, 3)) ++resultsWithoutCamera;
        }
        solver.join();
        logged = recorder.text();
    }
    EXPECT_GT(completedReplies, 0);
    EXPECT_EQ(repliesWithoutResult, 0) << "of " << completedReplies << " completed replies";
    EXPECT_EQ(resultsWithoutCamera, 0);
    EXPECT_EQ(testsupport::occurrences(logged, "ERROR"), 0u) << logged.substr(0, 500);
}

// Guided detections while other threads enable, replace and disable the assistant, and solves
// (started by hand or by the assistant's last pose) release it: a detection keeps the assistant
// it draws, scores and advances alive, so none is used after it is freed.
TEST_F(Concurrency, GuidedDetectionsWhileTheAssistantIsSwitchedAndReleased) {
    Calibrator calibrator(cv::Size(4, 11), hdist, Calibrator::MONOCULAR, 640, 480);
    const size_t poses = 3;
    std::vector<testsupport::PosePoints> model;
    for (size_t i = 0; i < poses; ++i) {
        cv::Mat frame = frames[i].clone();
        std::vector<cv::Point2d> points;
        ASSERT_TRUE(calibrator.DetectPoints(frame, points, false));
        model.push_back(testsupport::toPosePoints(points));
    }
    const testsupport::ScratchDirectory scratch;
    const std::string modelPath = scratch.file("model.json");
    testsupport::writePoseModel(modelPath, cv::Size(640, 480), model);

    // The switcher and the solver act once each detection has begun, so that their releases wait
    // for its lock and land while it follows the assistant. The first detection is certain to be
    // guided: the assistant is in place before it, and the switcher's first act only replaces it
    // with one at the same first pose.
    calibrator.EnableAssistant(modelPath);
    ASSERT_EQ(calibrator.GetAssistantGoal(), static_cast<int>(poses));
    int const rounds = 36;
    testsupport::StartGate gate(3);
    std::atomic<int> started{0};
    std::atomic<int> guidedAdds{0};
    auto duringEachDetection = [&](std::function<void(int)> const& act) {
        gate.arriveAndWait();
        for (int seen = 0; seen < rounds; ++seen) {
            while (started <= seen) std::this_thread::yield();
            act(seen);
        }
    };
    std::thread detector([&] {
        gate.arriveAndWait();
        std::vector<cv::Point2d> points;
        for (int i = 0; i < rounds; ++i) {
            cv::Mat frame = frames[static_cast<size_t>(i) % poses].clone();
            const int before = calibrator.GetNumberOfRecords();
            started = i + 1;
            calibrator.DetectPoints(frame, points, i % 2 == 0);
            if (calibrator.GetNumberOfRecords() > before) ++guidedAdds;
        }
    });
    std::thread switcher(duringEachDetection, [&](int seen) {
        if (seen % 9 == 0) calibrator.EnableAssistant(modelPath);
        if (seen % 9 == 8) calibrator.DisableAssistant();
        calibrator.GetAssistantGoal();
    });
    std::thread solver(duringEachDetection, [&](int seen) {
        if (seen % 9 == 5) calibrator.ComputeCalibrationMultithread(Calibrator::MODEL_CLASSIC);
        if (seen % 18 == 17) calibrator.Reset();
    });
    detector.join();
    switcher.join();
    solver.join();
    CalibratorTestPeer::waitForDetachedSolves(calibrator);

    EXPECT_GT(guidedAdds.load(), 0);  // the assistant took part
    EXPECT_NE(calibrator.GetStatus(), Calibrator::STATUS_PROGRESS);
    expectStoreInvariants(calibrator, false);
}

}  // namespace
