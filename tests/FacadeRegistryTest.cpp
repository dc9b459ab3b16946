#include "Calibration.h"

#include <gtest/gtest.h>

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

}  // namespace
