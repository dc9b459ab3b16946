#include "Calibration.h"
#include "ChildProcess.h"
#include "RenderedVideo.h"
#include "SourceVideos.h"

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

// A program that returns from main while its reader detects every frame of a video and both
// grabbers run ends normally, every run: the exit stops the library's threads before OpenCV's own
// static objects, which those threads use, are destroyed.
TEST(FacadeRegistry, ProgramReturningWithAVideoOpenEndsNormally) {
    const std::string video = testsupport::repeatedVideo(testsupport::sourceVideos().target, 4,
                                                         std::chrono::milliseconds(40), std::chrono::seconds(120));
    for (int run = 0; run < 10; ++run) {
        const testsupport::ProgramRun ended =
            testsupport::runProgram({FACADE_EXIT_PROGRAM, "video", video}, std::chrono::minutes(2));
        ASSERT_EQ(ended.exitCode, 0) << "run " << run << ": " << ended.output << ended.errors;
        EXPECT_NE(ended.output.find("leaving while reading, detected 1\n"), std::string::npos) << ended.output;
        EXPECT_NE(ended.output.find("still registered at exit: \n"), std::string::npos) << ended.output;
    }
}

}  // namespace
