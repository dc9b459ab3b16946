/*
 * Checks which snapshots Calibrator takes and what an add does to the record count, the status,
 * the error of the last solve and the pending detection. Snapshots arrive as point lists, from the
 * last detection or as frames that the add searches itself, each for one camera or for two. Tests
 * that only count records use the made-up points of someCentres(), while StoreFromDetection and
 * the solve test use rendered frames. CalibratorTestPeer gives access to the stored points and
 * frames. The fifth record is the turning point: from there on an add sets the status to ready.
 */
#include "Calibrator.h"
#include "CalibratorTestPeer.h"
#include "SampleFrames.h"
#include "SampleSnapshots.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

namespace {

// 4 x 11 gives the 44 circles that someCentres() and the expected messages count on.
const cv::Size PATTERN(4, 11);

// The points don't form a real target; the tests using them need only the right count. The offset
// shifts x alone, so lists with different offsets differ: with offset 3 the first point is (103,
// 50), without it (100, 50).
std::vector<cv::Point2d> someCentres(double offset = 0.0) {
    std::vector<cv::Point2d> centres;
    for (int i = 0; i < 44; ++i) centres.emplace_back(100.0 + i + offset, 50.0 + 2 * i);
    return centres;
}

// Returns everything the action printed to stdout, so comparing it with "" proves that no message
// at any enabled level was logged.
std::string captured(std::function<void()> const& action) {
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

TEST(SnapshotStore, FifthAddMakesTheCalibratorReady) {
    Calibrator calibrator(PATTERN, 0.02f, Calibrator::MONOCULAR, 640, 480);
    for (int i = 1; i <= 6; ++i) {
        // The loop counter as offset makes each list unique, so the check after the loop can tell
        // that index 2 holds the third list.
        calibrator.AddPoints(someCentres(i));
        EXPECT_EQ(calibrator.GetNumberOfRecords(), i);
        EXPECT_EQ(calibrator.GetStatus(), i < 5 ? Calibrator::STATUS_NOT_READY : Calibrator::STATUS_READY) << i;
    }
    EXPECT_EQ(CalibratorTestPeer::imagePointsLeft(calibrator)[2], someCentres(3));
}

TEST(SnapshotStore, StereoFifthAddMakesTheCalibratorReady) {
    Calibrator calibrator(PATTERN, 0.02f, Calibrator::STEREO, 640, 480);
    // Opposite offsets make left and right differ, so a swap of the two sides would show in the
    // last check.
    for (int i = 1; i <= 5; ++i) calibrator.AddStereoPoints(someCentres(i), someCentres(-i));
    EXPECT_EQ(calibrator.GetStatus(), Calibrator::STATUS_READY);
    auto const sizes = CalibratorTestPeer::storeSizes(calibrator);
    EXPECT_EQ(sizes.objectPoints, 5u);
    EXPECT_EQ(sizes.imagePointsRight, 5u);
    // No detection has run here, yet there is a right frame entry for each snapshot: the stores
    // grow together, so one index means the same snapshot in each of them.
    EXPECT_EQ(sizes.snapshotFramesRight, 5u);
    EXPECT_EQ(CalibratorTestPeer::imagePointsRight(calibrator)[4], someCentres(-5));
}

// An add after a real solve, from a point list or from the last detection: the status returns to
// ready, the solve's error is withdrawn and the detection is used up.
TEST(SnapshotStore, AddAfterCompletedSolveReturnsToReady) {
    // Both forms have one signature so that the loop can run them alike; the second ignores the
    // list and takes the pending detection.
    const std::pair<char const*, std::function<void(Calibrator&, std::vector<cv::Point2d> const&)>> forms[] = {
        {"point list", [](Calibrator& c, std::vector<cv::Point2d> const& points) { c.AddPoints(points); }},
        {"last detection", [](Calibrator& c, std::vector<cv::Point2d> const&) { EXPECT_TRUE(c.AddPoints()); }},
    };
    for (auto const& [name, add] : forms) {
        SCOPED_TRACE(name);
        auto calibrator = testsupport::webcamCalibrator(5);
        // Needs a real solve, because only then is there an error above 0 for the add to withdraw.
        ASSERT_GT(calibrator->ComputeCalibration(Calibrator::MODEL_CLASSIC), 0.0f);
        ASSERT_GT(calibrator->GetRMS(), 0.0f);
        cv::Mat frame = testsupport::webcamFrame(7);
        std::vector<cv::Point2d> points;
        // Leaves a detection pending for both forms, so the checks below also show that an add
        // from a list uses it up.
        ASSERT_TRUE(calibrator->DetectPoints(frame, points, false));

        add(*calibrator, points);
        EXPECT_EQ(calibrator->GetNumberOfRecords(), 6);
        EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_READY);
        // -1 is the value for "no error available".
        EXPECT_EQ(calibrator->GetRMS(), -1.0f);
        EXPECT_FALSE(calibrator->IsDetected());
        // With the detection used up a second add must fail, otherwise the same picture could be
        // counted twice.
        EXPECT_FALSE(calibrator->AddPoints());
        EXPECT_EQ(calibrator->GetNumberOfRecords(), 6);
    }
}

TEST(SnapshotStore, BelowFiveTheStatusIsLeftAsItWas) {
    Calibrator calibrator(PATTERN, 0.02f, Calibrator::MONOCULAR, 640, 480);
    // The status is set by hand, without a solve. One record is below five, so the add must not
    // write a status, not even "not ready".
    calibrator.SetStatus(Calibrator::STATUS_COMPLETED);
    calibrator.AddPoints(someCentres());
    EXPECT_EQ(calibrator.GetStatus(), Calibrator::STATUS_COMPLETED);
}

// Each refused add changes nothing and says nothing.
struct RefusalCase {
    std::string name;
    int mode;
    int status;
    std::function<bool(Calibrator&)> add;  // false when the form has a result and it was false
};

class RefusedAdd : public ::testing::TestWithParam<RefusalCase> {};

// The forms taking the last detection would log "Pattern not detected" if they got that far, as
// AddWithoutDetectionLogsAndFails shows. Silence here therefore means that mode and status are
// checked first.
TEST_P(RefusedAdd, ChangesNothingQuietly) {
    RefusalCase const& c = GetParam();
    Calibrator calibrator(PATTERN, 0.02f, c.mode, 640, 480);
    calibrator.SetStatus(c.status);
    // Starts as true so that only the call can make it false.
    bool result = true;
    EXPECT_EQ(captured([&] { result = c.add(calibrator); }), "");
    EXPECT_FALSE(result);
    EXPECT_EQ(calibrator.GetNumberOfRecords(), 0);
    EXPECT_EQ(calibrator.GetStatus(), c.status);
}

int const MONO = Calibrator::MONOCULAR, STEREO = Calibrator::STEREO;
int const NOT_READY = Calibrator::STATUS_NOT_READY, PROGRESS = Calibrator::STATUS_PROGRESS;

// The comma operator runs the add and then yields a fixed false, since this form reports nothing.
// For it the record count and the status carry the proof.
bool addList(Calibrator& calibrator) { return calibrator.AddPoints(someCentres()), false; }
bool addStereoLists(Calibrator& calibrator) { return calibrator.AddStereoPoints(someCentres(), someCentres()), false; }
bool addLast(Calibrator& calibrator) { return calibrator.AddPoints(); }
bool addStereoLast(Calibrator& calibrator) { return calibrator.AddStereoPoints(); }
bool addStereoFrames(Calibrator& calibrator) {
    // cv::Mat takes rows before columns, so these are 640 x 480 and 320 x 240. The sizes differ on
    // purpose: getting as far as the size check would be a different refusal from the one tested.
    cv::Mat left(480, 640, CV_8UC3, cv::Scalar::all(255)), right(240, 320, CV_8UC3, cv::Scalar::all(255));
    return calibrator.AddStereoPoints(left, right, true);  // refused before the size check
}

// Each row has a single reason for refusal: the first five use the right mode during a solve, the
// other five the wrong mode with a status that would allow the add.
INSTANTIATE_TEST_SUITE_P(SnapshotStore, RefusedAdd,
                         ::testing::Values(RefusalCase{"MonoListWhileInProgress", MONO, PROGRESS, addList},
                                           RefusalCase{"MonoLastWhileInProgress", MONO, PROGRESS, addLast},
                                           RefusalCase{"StereoListsWhileInProgress", STEREO, PROGRESS, addStereoLists},
                                           RefusalCase{"StereoLastWhileInProgress", STEREO, PROGRESS, addStereoLast},
                                           RefusalCase{"StereoFramesWhileInProgress", STEREO, PROGRESS,
                                                       addStereoFrames},
                                           RefusalCase{"MonoListOnStereo", STEREO, NOT_READY, addList},
                                           RefusalCase{"MonoLastOnStereo", STEREO, NOT_READY, addLast},
                                           RefusalCase{"StereoListsOnMono", MONO, NOT_READY, addStereoLists},
                                           RefusalCase{"StereoLastOnMono", MONO, NOT_READY, addStereoLast},
                                           RefusalCase{"StereoFramesOnMono", MONO, NOT_READY, addStereoFrames}),
                         [](auto const& info) { return info.param.name; });

TEST(SnapshotStore, EmptyListIsIgnoredQuietly) {
    Calibrator calibrator(PATTERN, 0.02f, Calibrator::MONOCULAR, 640, 480);
    // An empty list counts as nothing to add and is silent, unlike a list with a wrong number of
    // points, which logs an error.
    EXPECT_EQ(captured([&] { calibrator.AddPoints(std::vector<cv::Point2d>()); }), "");
    EXPECT_EQ(calibrator.GetNumberOfRecords(), 0);
}

TEST(SnapshotStore, ListsThatDoNotMatchTheTargetAreRefused) {
    Calibrator mono(PATTERN, 0.02f, Calibrator::MONOCULAR, 640, 480);
    std::vector<cv::Point2d> short_list = someCentres();
    // 43 points, one fewer than the target has.
    short_list.pop_back();
    EXPECT_EQ(captured([&] { mono.AddPoints(short_list); }),
              "ERROR : Cannot add points: 43 centres given, the target has 44 circles.\n");
    EXPECT_EQ(mono.GetNumberOfRecords(), 0);

    Calibrator stereo(PATTERN, 0.02f, Calibrator::STEREO, 640, 480);
    // The left list is complete, so the empty right one alone causes the refusal. In the stereo
    // form an empty list is an error, not a quiet no-op.
    EXPECT_EQ(captured([&] { stereo.AddStereoPoints(someCentres(), {}); }),
              "ERROR : Cannot add stereo points: 44 left and 0 right centres given, the target has 44 circles.\n");
    EXPECT_EQ(stereo.GetNumberOfRecords(), 0);
}

TEST(SnapshotStore, AddWithoutDetectionLogsAndFails) {
    Calibrator mono(PATTERN, 0.02f, Calibrator::MONOCULAR, 640, 480);
    bool added = true;
    // Mode and status would allow this add, so the missing detection is what stops it, with a
    // message of its own for mono and for stereo.
    EXPECT_EQ(captured([&] { added = mono.AddPoints(); }), "DEBUG : Pattern not detected. No points added.\n");
    EXPECT_FALSE(added);

    Calibrator stereo(PATTERN, 0.02f, Calibrator::STEREO, 640, 480);
    EXPECT_EQ(captured([&] { added = stereo.AddStereoPoints(); }),
              "DEBUG : Pattern not detected in both pictures. No points added.\n");
    EXPECT_FALSE(added);
}

// Adds that take the last detection, with frames rendered by a 640 x 480 camera.
class StoreFromDetection : public ::testing::Test {
protected:
    static cv::Mat frameWithTarget(size_t poseIndex) { return testsupport::webcamFrame(poseIndex); }
    static cv::Mat blankFrame() { return testsupport::blankWebcamFrame(); }
    // Takes the value from the layout that the frames are rendered with, so calibrator and
    // pictures describe the same target.
    float hdist() const { return static_cast<float>(testsupport::webcamRenderer().layout().hdist); }
};

TEST_F(StoreFromDetection, OneDetectionGivesOneSnapshot) {
    Calibrator calibrator(PATTERN, hdist(), Calibrator::MONOCULAR, 640, 480);
    cv::Mat frame = frameWithTarget(0);
    // Copied before the detection, which is handed the frame itself. The stored snapshot must
    // match the pixels as they were before that call.
    const cv::Mat input = frame.clone();
    std::vector<cv::Point2d> points;
    ASSERT_TRUE(calibrator.DetectPoints(frame, points, true));

    bool added = false;
    EXPECT_EQ(captured([&] { added = calibrator.AddPoints(); }), "DEBUG : New points added. Snapshot count: 1\n");
    EXPECT_TRUE(added);
    EXPECT_EQ(CalibratorTestPeer::imagePointsLeft(calibrator)[0], points);
    EXPECT_EQ(cv::norm(CalibratorTestPeer::snapshotFramesLeft(calibrator)[0], input, cv::NORM_INF), 0.0);
    EXPECT_FALSE(calibrator.IsDetected());

    // The first add used up the detection, so repeating it stores nothing and the count stays at
    // 1.
    EXPECT_EQ(captured([&] { added = calibrator.AddPoints(); }), "DEBUG : Pattern not detected. No points added.\n");
    EXPECT_FALSE(added);
    EXPECT_EQ(calibrator.GetNumberOfRecords(), 1);
}

TEST_F(StoreFromDetection, PointListTakesTheFrameOfTheLastSuccessfulDetection) {
    Calibrator calibrator(PATTERN, hdist(), Calibrator::MONOCULAR, 640, 480);
    cv::Mat found = frameWithTarget(2);
    const cv::Mat input = found.clone();
    std::vector<cv::Point2d> points;
    ASSERT_TRUE(calibrator.DetectPoints(found, points, true));
    cv::Mat missing = blankFrame();
    // A failed detection in between must not replace the frame kept from the successful one.
    ASSERT_FALSE(calibrator.DetectPoints(missing, points, true));

    calibrator.AddPoints(someCentres());
    // The snapshot pairs the frame of the earlier detection with the points of the given list, not
    // with the detected ones.
    EXPECT_EQ(cv::norm(CalibratorTestPeer::snapshotFramesLeft(calibrator)[0], input, cv::NORM_INF), 0.0);
    EXPECT_EQ(CalibratorTestPeer::imagePointsLeft(calibrator)[0], someCentres());
}

TEST_F(StoreFromDetection, SnapshotFramesSurviveLaterDetections) {
    Calibrator calibrator(PATTERN, hdist(), Calibrator::MONOCULAR, 640, 480);
    std::vector<cv::Point2d> points;
    cv::Mat first = frameWithTarget(0);
    // cv::Mat copies share their pixels, so a deep copy is needed to compare against later.
    const cv::Mat firstInput = first.clone();
    ASSERT_TRUE(calibrator.DetectPoints(first, points, true));
    ASSERT_TRUE(calibrator.AddPoints());
    cv::Mat second = frameWithTarget(5);
    ASSERT_TRUE(calibrator.DetectPoints(second, points, true));
    // Fails if the store shared a pixel buffer that the second detection writes to.
    EXPECT_EQ(cv::norm(CalibratorTestPeer::snapshotFramesLeft(calibrator)[0], firstInput, cv::NORM_INF), 0.0);
}

TEST_F(StoreFromDetection, ResetKeepsTheLastDetectionForTheNextAdd) {
    Calibrator calibrator(PATTERN, hdist(), Calibrator::MONOCULAR, 640, 480);
    std::vector<cv::Point2d> points;
    for (size_t i = 0; i < 5; ++i) {
        cv::Mat frame = frameWithTarget(i);
        ASSERT_TRUE(calibrator.DetectPoints(frame, points, false));
        ASSERT_TRUE(calibrator.AddPoints());
    }
    EXPECT_EQ(calibrator.GetStatus(), Calibrator::STATUS_READY);
    cv::Mat frame = frameWithTarget(6);
    // This detection isn't added before the reset, so it is still pending when the records are
    // cleared.
    ASSERT_TRUE(calibrator.DetectPoints(frame, points, false));

    calibrator.Reset();
    EXPECT_EQ(calibrator.GetStatus(), Calibrator::STATUS_NOT_READY);
    EXPECT_EQ(calibrator.GetNumberOfRecords(), 0);
    EXPECT_TRUE(calibrator.IsDetected());
    // The add succeeds without a new detection, and the count starts again at 1.
    EXPECT_TRUE(calibrator.AddPoints());
    EXPECT_EQ(calibrator.GetNumberOfRecords(), 1);
}

TEST_F(StoreFromDetection, FrameFormDetectsAndAdds) {
    Calibrator calibrator(PATTERN, hdist(), Calibrator::MONOCULAR, 640, 480);
    cv::Mat frame = frameWithTarget(1);
    EXPECT_TRUE(calibrator.AddPoints(frame, true));
    cv::Mat missing = blankFrame();
    // A frame without the target gives false and leaves the one record in place.
    EXPECT_FALSE(calibrator.AddPoints(missing, true));
    EXPECT_EQ(calibrator.GetNumberOfRecords(), 1);
}

TEST_F(StoreFromDetection, StereoFrameFormMakesTheCalibratorReadyAtFive) {
    Calibrator stereo(PATTERN, hdist(), Calibrator::STEREO, 640, 480);
    for (size_t i = 0; i < 6; ++i) {
        cv::Mat left = frameWithTarget(i), right = frameWithTarget(i + 1);
        ASSERT_TRUE(stereo.AddStereoPoints(left, right, false));
        // After pass i there are i + 1 records, so i = 4 is the fifth add and the first to report
        // ready.
        EXPECT_EQ(stereo.GetStatus(), i < 4 ? Calibrator::STATUS_NOT_READY : Calibrator::STATUS_READY) << i;
    }
    // Set by hand to stand for a finished solve. With six records stored, the next add must return
    // the status to ready, while below five it would be left alone.
    stereo.SetStatus(Calibrator::STATUS_COMPLETED);
    cv::Mat left = frameWithTarget(0), right = frameWithTarget(1);
    ASSERT_TRUE(stereo.AddStereoPoints(left, right, false));
    EXPECT_EQ(stereo.GetStatus(), Calibrator::STATUS_READY);
}

TEST_F(StoreFromDetection, StereoFrameFormAddsWithoutTouchingTheLastDetection) {
    Calibrator stereo(PATTERN, hdist(), Calibrator::STEREO, 640, 480);
    // Only the left picture shows the target. One side isn't enough, and nothing may be stored for
    // either.
    cv::Mat left = frameWithTarget(1), right = blankFrame();
    EXPECT_FALSE(stereo.AddStereoPoints(left, right, true));
    EXPECT_EQ(stereo.GetNumberOfRecords(), 0);

    // Both frames are rendered anew, because the refused call was given the earlier ones and may
    // have changed them.
    left = frameWithTarget(1);
    right = frameWithTarget(2);
    const cv::Mat leftInput = left.clone();
    // Success is silent here, whereas AddPoints() logs the new snapshot count.
    EXPECT_EQ(captured([&] { EXPECT_TRUE(stereo.AddStereoPoints(left, right, false)); }), "");
    EXPECT_EQ(stereo.GetNumberOfRecords(), 1);
    EXPECT_EQ(cv::norm(CalibratorTestPeer::snapshotFramesLeft(stereo)[0], leftInput, cv::NORM_INF), 0.0);
    EXPECT_EQ(CalibratorTestPeer::imagePointsLeft(stereo)[0].size(), 44u);
    EXPECT_FALSE(stereo.AddStereoPoints());  // nothing was detected by DetectStereoPoints
}

// Without an assistant the frame form always makes the add, which reports a missed target.
TEST_F(StoreFromDetection, FrameFormReportsAMissedTarget) {
    Calibrator calibrator(PATTERN, hdist(), Calibrator::MONOCULAR, 640, 480);
    cv::Mat missing = blankFrame();
    bool added = true;
    // The message is the same as for AddPoints() without a detection.
    EXPECT_EQ(captured([&] { added = calibrator.AddPoints(missing, false); }),
              "DEBUG : Pattern not detected. No points added.\n");
    EXPECT_FALSE(added);
}

}  // namespace
