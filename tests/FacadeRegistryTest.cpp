#include "Calibration.h"
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Counted from the first creation in this process: no other test here creates a calibrator.
TEST(FacadeRegistry, IdentifiersCountUpAndAreNeverHandedOutTwice) {
    Calibration::SetLogLevel(1);
    EXPECT_EQ(Calibration::NewCalibrator(4, 11, 0.02f, Calibrator::MONOCULAR, 640, 480), 0);
    EXPECT_EQ(Calibration::NewCalibrator(4, 11, 0.02f, Calibrator::STEREO, 640, 480), 1);
    EXPECT_TRUE(Calibration::DeleteCalibrator(0));
    EXPECT_EQ(Calibration::NewCalibrator(4, 11, 0.02f, Calibrator::MONOCULAR, 320, 240), 2);

    EXPECT_TRUE(Calibration::DeleteCalibrator(2));
    CaptureStdout();
    EXPECT_FALSE(Calibration::DeleteCalibrator(2));
    EXPECT_EQ(GetCapturedStdout(), "ERROR : Element 2 does not exist.\n");
    EXPECT_FALSE(Calibration::exist(0));
    EXPECT_TRUE(Calibration::exist(1));
    EXPECT_TRUE(Calibration::DeleteCalibrator(1));
    EXPECT_EQ(Calibration::NewCalibrator(4, 11, 0.02f, Calibrator::MONOCULAR, 640, 480), 3);
    EXPECT_TRUE(Calibration::DeleteCalibrator(3));
    Calibration::SetLogLevel(4);
}

// Calibrators still registered when the program ends are destroyed before it does, which ends
// their threads first (a running solve included); the program ends normally.
TEST(FacadeRegistry, CalibratorsStillRegisteredAreDestroyedAtExit) {
    const testsupport::ProgramRun run = testsupport::runProgram({FACADE_EXIT_PROGRAM}, std::chrono::minutes(2));
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
    EXPECT_NE(run.output.find("leaving with 5 snapshots"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("still registered at exit: \n"), std::string::npos) << run.output;
    EXPECT_EQ(run.errors, "");
}

}  // namespace
