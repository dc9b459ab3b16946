/*
 * Checks how a Calibrator turns its stored snapshots into a camera matrix, distortion coefficients
 * and an RMS error, on the calling thread or on a detached one. The tests fill a calibrator with
 * sample snapshots, start a solve and read status, results and log output back. The numbers are
 * compared with a cv::calibrateCamera run on the same points. Tests that must look at a solve in
 * progress set up an AllocationGate before starting it, wait until the solve is held there, make
 * their checks and then open the gate.
 */
#include "AllocationGate.h"
#include "Calibrator.h"
#include "CalibratorTestPeer.h"
#include "Eventually.h"
#include "Log.h"
#include "SampleFrames.h"
#include "SampleSnapshots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>

#include <cfloat>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

using testing::HasSubstr;

// Errors only: the adds' debug lines would drown the output.
class ErrorsOnlyLog : public ::testing::Environment {
    // Nothing restores the level afterwards, so the log comparisons below are all made at this
    // level.
    void SetUp() override { Log::LOG_LEVEL = 1; }
};
// Initialising a namespace-scope variable registers the environment before main runs the tests.
// GoogleTest takes ownership of the object, so it must not be deleted here.
auto const* const errorsOnly = ::testing::AddGlobalTestEnvironment(new ErrorsOnlyLog);

// Returns what the action prints to stdout, including output from other threads while it runs. The
// action must return normally, as an exception would leave the capture switched on, and captures
// cannot be nested.
std::string logOf(std::function<void()> const& action) {
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

// Snapshots of a target of two circles: too few points for any solver, which raises an error.
std::unique_ptr<Calibrator> degenerateCalibrator() {
    auto calibrator = std::make_unique<Calibrator>(cv::Size(2, 1), 0.02f, Calibrator::MONOCULAR, 640, 480);
    // Five snapshots meet the minimum, so the solve gets past the count check and fails in the
    // solver itself. The circles move with i: the last snapshot has them at (104, 100) and (140,
    // 104).
    for (int i = 0; i < 5; ++i) calibrator->AddPoints({{100.0 + i, 100.0}, {140.0, 100.0 + i}});
    return calibrator;
}

TEST(Solve, FourSnapshotsAreRefusedWithTheCount) {
    auto calibrator = testsupport::webcamCalibrator(4);
    ASSERT_EQ(calibrator->GetNumberOfRecords(), 4);

    float result = 0.0f;
    const std::string log = logOf([&] { result = calibrator->ComputeCalibration(Calibrator::MODEL_CLASSIC); });

    // Comparing the whole text, newline included, also proves that nothing else was printed.
    EXPECT_EQ(log, "ERROR : Can't compute calibration. At least 5 pictures are needed. Current: 4\n");
    EXPECT_EQ(result, -1.0f);
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_NOT_READY);
}

TEST(Solve, QuietRefusals) {
    // This calibrator holds no snapshots, yet the message about too few pictures must not appear,
    // so stereo has to be refused before the count is checked.
    Calibrator stereo(cv::Size(4, 11), 0.02f, Calibrator::STEREO, 640, 480);
    auto running = testsupport::webcamCalibrator(5);
    // Five snapshots would be enough for a solve, which leaves the status as the reason for the
    // refusal.
    running->SetStatus(Calibrator::STATUS_PROGRESS);

    for (Calibrator* calibrator : {&stereo, running.get()}) {
        int const status = calibrator->GetStatus();
        float result = 0.0f;
        EXPECT_EQ(logOf([&] { result = calibrator->ComputeCalibration(Calibrator::MODEL_CLASSIC); }), "");
        EXPECT_EQ(result, -1.0f);
        EXPECT_EQ(calibrator->GetStatus(), status);
    }
    EXPECT_TRUE(running->GetK().empty());
    EXPECT_EQ(running->GetRMS(), -1.0f);
}

struct ModelCase {
    int model;
    int solverFlags;
    int distortionTerms;
    double intrinsicsTolerance;  // relative for the classic model, in OpenCV's standard deviations otherwise
    double errorTolerance;       // px
};

class SolveModel : public ::testing::TestWithParam<ModelCase> {};

// Each model is OpenCV's answer on the store's points in single precision, with that model's
// flags, 200 iterations at most and an epsilon of DBL_EPSILON, within what the own solver
// guarantees: the classic camera matrix within 1e-6 relative, the rational one within 0.2 and
// the full one within 1 of OpenCV's standard deviations, the errors within 1e-4 px a view. Single
// rational coefficients trade off freely and are not compared.
TEST_P(SolveModel, ResultsAreTheSolversWithTheModelsFlags) {
    auto calibrator = testsupport::webcamCalibrator(8);
    float const rms = calibrator->ComputeCalibration(GetParam().model);

    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_COMPLETED);
    EXPECT_EQ(calibrator->GetRMS(), rms);
    EXPECT_EQ(calibrator->GetK().size(), cv::Size(3, 3));
    EXPECT_EQ(calibrator->GetDistCoefs().size(), cv::Size(GetParam().distortionTerms, 1));
    EXPECT_EQ(calibrator->GetDistCoefs().type(), CV_64F);

    auto const& centres = CalibratorTestPeer::imagePointsLeft(*calibrator);
    auto const& sheet = CalibratorTestPeer::objectTemplate(*calibrator);
    // OpenCV wants one list of object points per view, so the same target template is repeated for
    // every stored snapshot.
    const std::vector<std::vector<cv::Point3f>> objectPoints(centres.size(),
                                                             std::vector<cv::Point3f>(sheet.begin(), sheet.end()));
    std::vector<std::vector<cv::Point2f>> imagePoints;
    for (auto const& view : centres) imagePoints.emplace_back(view.begin(), view.end());
    cv::Mat K, distCoefs, rvecs, tvecs, deviationsIntrinsic, deviationsExtrinsic, perViewErrors;
    double const expected =
        cv::calibrateCamera(objectPoints, imagePoints, cv::Size(640, 480), K, distCoefs, rvecs, tvecs,
                            deviationsIntrinsic, deviationsExtrinsic, perViewErrors, GetParam().solverFlags,
                            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, DBL_EPSILON));

    EXPECT_NEAR(rms, expected, GetParam().errorTolerance);
    bool const classic = GetParam().solverFlags == 0;
    int const entries[4][2] = {{0, 0}, {1, 1}, {0, 2}, {1, 2}};  // fx, fy, cx, cy
    for (int i = 0; i < 4; ++i) {
        double const reference = K.at<double>(entries[i][0], entries[i][1]);
        // The deviations start with fx, fy, cx, cy, the order of entries, so i indexes both. A
        // classic fx of 600 may differ by 600 * 1e-6 = 0.0006 px; a rational one with a deviation
        // of 0.5 px by 0.2 * 0.5 = 0.1 px.
        double const bound = GetParam().intrinsicsTolerance * (classic ? reference : deviationsIntrinsic.at<double>(i));
        EXPECT_NEAR(calibrator->GetK().at<double>(entries[i][0], entries[i][1]), reference, bound) << "intrinsic " << i;
    }
    if (classic) {
        EXPECT_LT(cv::norm(calibrator->GetDistCoefs(), distCoefs, cv::NORM_INF), 1e-5);
    }
    // NORM_INF takes the largest difference, so a single view that is off fails the test even when
    // the overall error agrees.
    EXPECT_LT(cv::norm(CalibratorTestPeer::perViewErrors(*calibrator), perViewErrors, cv::NORM_INF), 1e-4);
}

constexpr int RATIONAL_FLAGS = cv::CALIB_RATIONAL_MODEL;
// The flags add to the five classic terms three rational, four thin prism and two tilt terms, 14
// in all.
constexpr int FULL_FLAGS = cv::CALIB_RATIONAL_MODEL | cv::CALIB_THIN_PRISM_MODEL | cv::CALIB_TILTED_MODEL;

// The rational case expects 14 columns too, although its flag frees only eight terms. Models 0 and
// 42 stand for unlisted values and expect classic results. The model number forms the test name,
// so it must be unique and not negative.
INSTANTIATE_TEST_SUITE_P(Models, SolveModel,
                         ::testing::Values(ModelCase{Calibrator::MODEL_CLASSIC, 0, 5, 1e-6, 1e-6},
                                           ModelCase{Calibrator::MODEL_RATIONAL, RATIONAL_FLAGS, 14, 0.2, 2e-5},
                                           ModelCase{Calibrator::MODEL_FULL, FULL_FLAGS, 14, 1.0, 2e-5},
                                           ModelCase{0, 0, 5, 1e-6, 1e-6}, ModelCase{42, 0, 5, 1e-6, 1e-6}),
                         [](auto const& info) { return "Model" + std::to_string(info.param.model); });

TEST(Solve, AnyOtherModelSolvesAsClassic) {
    auto classic = testsupport::webcamCalibrator(6);
    auto other = testsupport::webcamCalibrator(6);
    EXPECT_EQ(classic->ComputeCalibration(Calibrator::MODEL_CLASSIC), other->ComputeCalibration(0));
    // Exact equality is intended: both calibrators get the same snapshots, so the same solve must
    // give identical numbers.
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

    // Adding to a completed calibrator takes it back to ready, because the error no longer
    // describes the stored snapshots.
    testsupport::addSnapshots(*calibrator, testsupport::webcamRenderer(),
                              testsupport::variedPoses(testsupport::typicalWebcam(), {}));
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_READY);
    EXPECT_EQ(calibrator->GetRMS(), -1.0f);
}

TEST(Solve, ThreadedSolveRunsThenCompletes) {
    auto calibrator = testsupport::webcamCalibrator(12);
    ASSERT_EQ(calibrator->GetStatus(), Calibrator::STATUS_READY);

    cv::setNumThreads(0);  // no OpenCV workers: the solve thread is the only other one
    // The gate has to exist before the solve starts, or the solve could finish before the checks
    // below.
    testsupport::AllocationGate gate;
    calibrator->ComputeCalibrationMultithread(Calibrator::MODEL_RATIONAL);
    ASSERT_TRUE(gate.waitUntilHeld(std::chrono::minutes(1)));
    ASSERT_EQ(calibrator->GetStatus(), Calibrator::STATUS_PROGRESS);

    // While it runs: results withheld, every second start and every change of the store refused.
    EXPECT_TRUE(calibrator->isCalibrating());
    EXPECT_EQ(calibrator->GetRMS(), -1.0f);
    EXPECT_TRUE(calibrator->GetK().empty());
    EXPECT_TRUE(calibrator->GetDistCoefs().empty());
    EXPECT_EQ(calibrator->ComputeCalibration(Calibrator::MODEL_CLASSIC), -1.0f);
    // This returns nothing to check, so the refusal shows at the end: a classic solve would leave
    // 5 distortion columns instead of 14.
    calibrator->ComputeCalibrationMultithread(Calibrator::MODEL_CLASSIC);
    calibrator->Reset();
    EXPECT_EQ(calibrator->GetNumberOfRecords(), 12);

    gate.open();
    // The solve thread is detached and cannot be joined, so its end is seen by polling the status.
    ASSERT_TRUE(testsupport::eventually([&] { return calibrator->GetStatus() != Calibrator::STATUS_PROGRESS; }));
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_COMPLETED);
    EXPECT_GT(calibrator->GetRMS(), 0.0f);
    EXPECT_LT(calibrator->GetRMS(), 0.3f);
    EXPECT_EQ(calibrator->GetDistCoefs().cols, 14);  // the rational solve's, not the refused classic one's
}

TEST(Solve, SolverErrorReachesTheCallerAndRestoresTheStatus) {
    auto calibrator = degenerateCalibrator();
    ASSERT_EQ(calibrator->GetStatus(), Calibrator::STATUS_READY);

    EXPECT_THROW(calibrator->ComputeCalibration(Calibrator::MODEL_CLASSIC), cv::Exception);
    // The status goes back to ready rather than staying in progress, which would block every later
    // solve.
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_READY);
    EXPECT_EQ(calibrator->GetRMS(), -1.0f);
    EXPECT_TRUE(calibrator->GetK().empty());
}

TEST(Solve, ThreadedSolverErrorIsLoggedAndRestoresTheStatus) {
    auto calibrator = degenerateCalibrator();
    const std::string log = logOf([&] {
        calibrator->ComputeCalibrationMultithread(Calibrator::MODEL_CLASSIC);
        // The wait belongs inside the captured action, as the error is logged from the solve's
        // thread and could otherwise arrive after the capture ends.
        CalibratorTestPeer::waitForDetachedSolves(*calibrator);
    });
    EXPECT_THAT(log, HasSubstr("ERROR : Calibration failed: "));
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_READY);
}

// The destructor waits for a detached solve: held at the gate, the solve cannot end, so neither
// can the destruction; once the gate opens both do.
TEST(Solve, DestroyingDuringAThreadedSolveWaitsForIt) {
    cv::setNumThreads(0);  // no OpenCV workers: the solve thread is the only other one
    for (int model : {Calibrator::MODEL_CLASSIC, Calibrator::MODEL_RATIONAL}) {
        SCOPED_TRACE(model);
        // Declared outside the gate's block so that it is destroyed after the gate: a future from
        // std::async blocks in its destructor until its task ends.
        std::future<void> destroyed;
        {
            testsupport::AllocationGate gate;
            std::shared_ptr<Calibrator> calibrator = testsupport::webcamCalibrator(10);
            calibrator->ComputeCalibrationMultithread(model);
            ASSERT_TRUE(gate.waitUntilHeld(std::chrono::minutes(1)));
            // Moving the pointer leaves no reference in this scope, so the reset runs the
            // destructor on the task's thread while this one keeps control of the gate.
            destroyed = std::async(std::launch::async, [owned = std::move(calibrator)]() mutable { owned.reset(); });
            // A destructor that did not wait would be done well within 200 ms and give ready
            // instead of timeout.
            EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
            gate.open();
            EXPECT_EQ(destroyed.wait_for(std::chrono::minutes(2)), std::future_status::ready);
        }
    }
}

}  // namespace
