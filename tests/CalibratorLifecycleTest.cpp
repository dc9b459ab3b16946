/*
 * Checks on one thread how a monocular Calibrator behaves around its solves: its starting state,
 * the target template it builds, the flip switch, status changes, resets and unusual sizes. Each
 * test constructs its own calibrator, so no state passes between tests. No solve runs here;
 * SetStatus puts the calibrator into the progress or completed state by hand, and
 * CalibratorTestPeer reads the internals that the tests compare.
 */
#include "Calibrator.h"
#include "CalibratorTestPeer.h"
#include "Log.h"

#include <gtest/gtest.h>

namespace {

// Columns come first, then rows: 4 x 11 gives the 44 centres that the template and the added
// snapshots hold.
const cv::Size PATTERN(4, 11);

TEST(CalibratorLifecycle, NewCalibratorIsNotReadyAndEmpty) {
    Calibrator calibrator(PATTERN, 0.019f, Calibrator::MONOCULAR, 640, 480);
    EXPECT_EQ(calibrator.GetStatus(), Calibrator::STATUS_NOT_READY);
    // The literal pins the number itself, which a comparison with the named constant would not.
    EXPECT_EQ(calibrator.ReadStatus(), 100);
    EXPECT_EQ(calibrator.GetNumberOfRecords(), 0);
    EXPECT_FALSE(calibrator.GetFlipImage());
    EXPECT_FALSE(calibrator.isCalibrating());
    EXPECT_FALSE(calibrator.IsDetected());
    EXPECT_EQ(calibrator.GetVersion(), "5.1.0");
    EXPECT_EQ(CalibratorTestPeer::rms(calibrator), -1.0f);
}

TEST(CalibratorLifecycle, ObjectTemplateIsTheAsymmetricGridInSinglePrecision) {
    float const hdist = 0.019f;
    Calibrator calibrator(PATTERN, hdist, Calibrator::MONOCULAR, 640, 480);
    auto const& points = CalibratorTestPeer::objectTemplate(calibrator);
    ASSERT_EQ(points.size(), 44u);
    for (int row = 0; row < 11; ++row) {
        for (int column = 0; column < 4; ++column) {
            cv::Point3d const& point = points[row * 4 + column];
            // Exact equality holds only if the product is rounded in float and then widened, as
            // here; multiplying in double would differ in the last digits.
            EXPECT_EQ(point.x, static_cast<double>(static_cast<float>(2 * column + row % 2) * hdist));
            EXPECT_EQ(point.y, static_cast<double>(static_cast<float>(row) * hdist));
            EXPECT_EQ(point.z, 0.0);
        }
    }
    // Points run row by row, so index 39 is 9 * 4 + 3, with x = 2 * 3 + 1 = 7 units.
    EXPECT_EQ(points[1].x, static_cast<double>(2.0f * hdist));   // row 0: even columns
    EXPECT_EQ(points[4].x, static_cast<double>(hdist));          // row 1 shifted by one unit
    EXPECT_EQ(points[39].x, static_cast<double>(7.0f * hdist));  // row 9, last column: the widest point
    EXPECT_EQ(points[43].y, static_cast<double>(10.0f * hdist));
}

TEST(CalibratorLifecycle, FlipSwitch) {
    Calibrator calibrator(PATTERN, 0.02f, Calibrator::MONOCULAR, 640, 480);
    calibrator.SetFlipImage(true);
    EXPECT_TRUE(calibrator.GetFlipImage());
    calibrator.SetFlipImage(false);
    EXPECT_FALSE(calibrator.GetFlipImage());
}

TEST(CalibratorLifecycle, IsCalibratingExactlyWhileInProgress) {
    Calibrator calibrator(PATTERN, 0.02f, Calibrator::MONOCULAR, 640, 480);
    // The last four values show that SetStatus stores any of these numbers unchanged, without a
    // range check.
    for (int value : {100, 200, 300, 400, 0, -1, 401, 12345}) {
        calibrator.SetStatus(value);
        EXPECT_EQ(calibrator.GetStatus(), value);
        EXPECT_EQ(calibrator.isCalibrating(), value == 400) << value;
    }
}

TEST(CalibratorLifecycle, ResetIsRefusedWhileInProgress) {
    Calibrator calibrator(PATTERN, 0.02f, Calibrator::MONOCULAR, 640, 480);
    const std::vector<cv::Point2d> centres(44, cv::Point2d(1, 2));
    // One stored snapshot gives the refused reset something to lose, so the count of 1 below
    // proves that the store was kept.
    calibrator.AddPoints(centres);
    calibrator.SetStatus(Calibrator::STATUS_PROGRESS);
    calibrator.Reset();
    EXPECT_EQ(calibrator.GetStatus(), Calibrator::STATUS_PROGRESS);
    EXPECT_EQ(calibrator.GetNumberOfRecords(), 1);

    calibrator.SetStatus(Calibrator::STATUS_COMPLETED);
    calibrator.Reset();
    EXPECT_EQ(calibrator.GetStatus(), Calibrator::STATUS_NOT_READY);
    EXPECT_EQ(calibrator.GetNumberOfRecords(), 0);
    auto const sizes = CalibratorTestPeer::storeSizes(calibrator);
    EXPECT_EQ(sizes.imagePointsLeft + sizes.snapshotFramesLeft, 0u);
}

TEST(CalibratorLifecycle, NegativePatternSizeGivesAnEmptyTargetThatIsNeverFound) {
    // Capture has to start before construction, because the constructor itself writes the message.
    testing::internal::CaptureStdout();
    Calibrator calibrator(cv::Size(-4, 11), 0.02f, Calibrator::MONOCULAR, 640, 480);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR : Pattern size -4 x 11 is negative; no target will be detected.\n");
    EXPECT_TRUE(CalibratorTestPeer::objectTemplate(calibrator).empty());

    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(255, 255, 255));
    std::vector<cv::Point2d> points;
    EXPECT_FALSE(calibrator.DetectPoints(frame, points, true));
}

TEST(CalibratorLifecycle, ZeroWorkingSizeMakesDetectionRaiseOpenCvError) {
    // Construction sits outside EXPECT_THROW: a zero size must be accepted here and raise only on
    // detection.
    Calibrator calibrator(PATTERN, 0.02f, Calibrator::MONOCULAR, 0, 0);
    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar::all(255));
    std::vector<cv::Point2d> points;
    EXPECT_THROW(calibrator.DetectPoints(frame, points, false), cv::Exception);
    EXPECT_EQ(calibrator.GetNumberOfRecords(), 0);  // the mutex was released as the error left
}

}  // namespace
