/*
 * Exercises the solve entry points of Calibrator, the blocking ComputeCalibration and the threaded
 * ComputeCalibrationMultithread, from refusal to result. The tests start from a calibrator already
 * filled with webcam snapshots, or from a two-point one whose solve throws, then compare status,
 * RMS, K and distortion before, during and after the call. A status of STATUS_PROGRESS is what
 * makes further starts and store changes bounce, so several tests check that it is left again on
 * success and on error. Log output is checked by capturing stdout, which makes those tests depend
 * on the log level set before the run.
 */
#include "Calibrator.h"
#include "CalibratorTestPeer.h"
#include "Log.h"
#include "SampleFrames.h"
#include "SampleSnapshots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

using testing::HasSubstr;

// Errors only: the adds' debug lines would drown the output.
class ErrorsOnlyLog : public ::testing::Environment {
    void SetUp() override { Log::LOG_LEVEL = 1; }
};
// The variable exists only so that the registration runs during static initialisation, before the
// tests start. GoogleTest takes ownership of the environment, so nothing here deletes it.
const auto* const errorsOnly = ::testing::AddGlobalTestEnvironment(new ErrorsOnlyLog);

// Waits, bounded, until the condition holds; false when it never did.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(300)) {
    // The steady clock keeps the limit unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Returns everything written to stdout while the action runs. GoogleTest allows one stdout capture
// at a time, so calls must not be nested.
std::string logOf(const std::function<void()>& action) {
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

// Snapshots of a target of two circles: too few points for any solver, which raises an error.
std::unique_ptr<Calibrator> degenerateCalibrator() {
    auto calibrator = std::make_unique<Calibrator>(cv::Size(2, 1), 0.02f, Calibrator::MONOCULAR, 640, 480);
    // Five views meet the minimum count, so the solve gets past that check and fails inside the
    // solver. The points shift with i: the last view is (104, 100) and (140, 104).
    for (int i = 0; i < 5; ++i) calibrator->AddPoints({{100.0 + i, 100.0}, {140.0, 100.0 + i}});
    return calibrator;
}

TEST(Solve, FourSnapshotsAreRefusedWithTheCount) {
    auto calibrator = testsupport::webcamCalibrator(4);
    ASSERT_EQ(calibrator->GetNumberOfRecords(), 4);

    float result = 0.0f;
    const std::string log = logOf([&] { result = calibrator->ComputeCalibration(Calibrator::MODEL_CLASSIC); });

    // Compares the whole output, so one extra log line also fails the test.
    EXPECT_EQ(log, "ERROR : Can't compute calibration. At least 5 pictures are needed. Current: 4\n");
    EXPECT_EQ(result, -1.0f);
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_NOT_READY);
}

TEST(Solve, QuietRefusals) {
    Calibrator stereo(cv::Size(4, 11), 0.02f, Calibrator::STEREO, 640, 480);
    auto running = testsupport::webcamCalibrator(5);
    // Fakes a running solve: no thread is started, only the status is set.
    running->SetStatus(Calibrator::STATUS_PROGRESS);

    // The stereo calibrator holds no snapshots, yet not even the count error may be logged.
    for (Calibrator* calibrator : {&stereo, running.get()}) {
        const int status = calibrator->GetStatus();
        float result = 0.0f;
        EXPECT_EQ(logOf([&] { result = calibrator->ComputeCalibration(Calibrator::MODEL_CLASSIC); }), "");
        EXPECT_EQ(result, -1.0f);
        EXPECT_EQ(calibrator->GetStatus(), status);
    }
    // Five snapshots would be enough to solve, so an empty K shows that the refused call computed
    // nothing.
    EXPECT_TRUE(running->GetK().empty());
    EXPECT_EQ(running->GetRMS(), -1.0f);
}

struct ModelCase {
    int model;
    int distortionTerms;
};

class SolveModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(SolveModel, ResultsHaveTheModelsShape) {
    auto calibrator = testsupport::webcamCalibrator(8);
    const float rms = calibrator->ComputeCalibration(GetParam().model);

    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_COMPLETED);
    EXPECT_EQ(calibrator->GetRMS(), rms);
    EXPECT_EQ(calibrator->GetK().size(), cv::Size(3, 3));
    // cv::Size is width then height: Size(5, 1) means one row of five terms.
    EXPECT_EQ(calibrator->GetDistCoefs().size(), cv::Size(GetParam().distortionTerms, 1));
    EXPECT_EQ(calibrator->GetDistCoefs().type(), CV_64F);
}

// 0 and 42 match no named model and must give the classic five terms. The test names are built
// from the model number, so each value may be listed only once.
INSTANTIATE_TEST_SUITE_P(Models, SolveModel,
                         ::testing::Values(ModelCase{Calibrator::MODEL_CLASSIC, 5}, ModelCase{Calibrator::MODEL_RATIONAL, 14},
                                           ModelCase{Calibrator::MODEL_FULL, 14}, ModelCase{0, 5}, ModelCase{42, 5}),
                         [](const auto& info) { return "Model" + std::to_string(info.param.model); });

TEST(Solve, AnyOtherModelSolvesAsClassic) {
    auto classic = testsupport::webcamCalibrator(6);
    auto other = testsupport::webcamCalibrator(6);
    // Exact equality is intended: the same snapshots through the same solve must give identical
    // bits, not just close values.
    EXPECT_EQ(classic->ComputeCalibration(Calibrator::MODEL_CLASSIC), other->ComputeCalibration(0));
    EXPECT_EQ(cv::norm(classic->GetK(), other->GetK(), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(classic->GetDistCoefs(), other->GetDistCoefs(), cv::NORM_INF), 0.0);
}

TEST(Solve, GettersShareTheResultsAndAnAddWithdrawsTheError) {
    auto calibrator = testsupport::webcamCalibrator(7);
    EXPECT_TRUE(calibrator->GetK().empty());
    EXPECT_TRUE(calibrator->GetDistCoefs().empty());
    EXPECT_EQ(calibrator->GetRMS(), -1.0f);

    calibrator->ComputeCalibration(Calibrator::MODEL_CLASSIC);
    EXPECT_EQ(calibrator->GetK().data, calibrator->GetK().data);  // headers of one matrix, no copies
    EXPECT_GT(calibrator->GetRMS(), 0.0f);

    testsupport::addSnapshots(*calibrator, testsupport::webcamRenderer(),
                              testsupport::variedPoses(testsupport::typicalWebcam(), {}));
    // The new snapshots make the finished solve outdated, so the status falls back from completed
    // to ready and the RMS to -1, its value when there is no result.
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_READY);
    EXPECT_EQ(calibrator->GetRMS(), -1.0f);
}

TEST(Solve, ThreadedSolveRunsThenCompletes) {
    auto calibrator = testsupport::webcamCalibrator(12);
    ASSERT_EQ(calibrator->GetStatus(), Calibrator::STATUS_READY);

    calibrator->ComputeCalibrationMultithread(Calibrator::MODEL_RATIONAL);
    // The call may return before the status has changed, so wait for it to leave READY. The solve
    // must outlast the 2 ms polling step, or the next check would already find it completed.
    ASSERT_TRUE(eventually([&] { return calibrator->GetStatus() != Calibrator::STATUS_READY; }));
    ASSERT_EQ(calibrator->GetStatus(), Calibrator::STATUS_PROGRESS);  // the rational solve takes a while

    // While it runs: results withheld, every second start and every change of the store refused.
    EXPECT_TRUE(calibrator->isCalibrating());
    EXPECT_EQ(calibrator->GetRMS(), -1.0f);
    EXPECT_TRUE(calibrator->GetK().empty());
    EXPECT_TRUE(calibrator->GetDistCoefs().empty());
    EXPECT_EQ(calibrator->ComputeCalibration(Calibrator::MODEL_CLASSIC), -1.0f);
    calibrator->ComputeCalibrationMultithread(Calibrator::MODEL_CLASSIC);
    calibrator->Reset();
    EXPECT_EQ(calibrator->GetNumberOfRecords(), 12);

    ASSERT_TRUE(eventually([&] { return calibrator->GetStatus() != Calibrator::STATUS_PROGRESS; }));
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_COMPLETED);
    EXPECT_GT(calibrator->GetRMS(), 0.0f);
    EXPECT_LT(calibrator->GetRMS(), 0.3f);
    EXPECT_EQ(calibrator->GetDistCoefs().cols, 14);  // the rational solve's, not the refused classic one's
}

TEST(Solve, SolverErrorReachesTheCallerAndRestoresTheStatus) {
    auto calibrator = degenerateCalibrator();
    ASSERT_EQ(calibrator->GetStatus(), Calibrator::STATUS_READY);

    EXPECT_THROW(calibrator->ComputeCalibration(Calibrator::MODEL_CLASSIC), cv::Exception);
    // A status left at PROGRESS would make every later solve be refused.
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_READY);
    EXPECT_EQ(calibrator->GetRMS(), -1.0f);
    EXPECT_TRUE(calibrator->GetK().empty());
}

TEST(Solve, ThreadedSolverErrorIsLoggedAndRestoresTheStatus) {
    auto calibrator = degenerateCalibrator();
    const std::string log = logOf([&] {
        calibrator->ComputeCalibrationMultithread(Calibrator::MODEL_CLASSIC);
        // Wait inside the capture, or the thread could log its error after the capture has ended.
        // The error has to be logged because an exception leaving a thread would terminate the
        // program.
        CalibratorTestPeer::waitForDetachedSolves(*calibrator);
    });
    EXPECT_THAT(log, HasSubstr("ERROR : Calibration failed: "));
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_READY);
}

// Nothing is asserted: a destructor that did not block until the thread is done would show up as a
// crash or a sanitizer report.
TEST(Solve, DestroyingDuringAThreadedSolveWaitsForIt) {
    for (int model : {Calibrator::MODEL_CLASSIC, Calibrator::MODEL_RATIONAL}) {
        auto calibrator = testsupport::webcamCalibrator(10);
        calibrator->ComputeCalibrationMultithread(model);
        calibrator.reset();  // the solve thread still uses the calibrator: must not be freed under it
    }
}

}  // namespace
