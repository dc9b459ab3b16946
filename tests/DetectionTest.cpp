/*
 * Drives a Calibrator with rendered views of the circle target and checks what detection returns,
 * what it does to the caller's frames and what state it leaves for later adds. The parameterised
 * suite renders a pose, detects it and measures each centre against the renderer's own truth in
 * working-frame pixels. The behaviour tests share the frames of the Detection fixture and cover
 * drawing, flipping, resizing, stereo pairs and refusals. Detection works in place on the frame it
 * is given, so the tests clone or re-render an input before a call whenever they need its original
 * pixels afterwards. Expected drawings are rebuilt here with OpenCV and InfoOverlay and must match
 * exactly outside the box of the rate text.
 */
#include "Calibrator.h"
#include "CalibratorTestPeer.h"
#include "SampleFrames.h"
#include "WorkingFrame.h"
#include "engine/InfoOverlay.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <string>

namespace {

using testsupport::Pose;
using testsupport::RenderedView;
using testsupport::TargetRenderer;

// A full detection yields 4 * 11 = 44 centres, the count the stereo test relies on.
const cv::Size PATTERN(4, 11);
const cv::Size WORKING = testsupport::WORKING_SIZE;

using testsupport::toWorkingFrame;

std::vector<Pose> posesFor(TargetRenderer const& renderer) { return testsupport::posesInWorkingFrame(renderer); }

// Any name other than "hd" gives the webcam renderer. The HD renderer is a function-local static,
// built on the first call and kept until the program ends, so the returned reference can be held
// freely.
TargetRenderer const& rendererFor(std::string const& cameraName) {
    static const TargetRenderer hd(testsupport::typicalHdCamera());
    return cameraName == "hd" ? hd : testsupport::webcamRenderer();
}

struct AccuracyCase {
    // Selects the renderer through rendererFor and also becomes part of the test's name.
    std::string cameraName;
    size_t poseIndex;
    double tolerance;  // pixels of the working frame
};

class DetectionAccuracy : public ::testing::TestWithParam<AccuracyCase> {};

// A case fails if even one centre is too far off: the largest distance is judged, not the mean.
// Distances of 0.2, 0.6 and 0.3 give a worst of 0.6, which fails at a tolerance of 0.5 and passes
// at 0.75.
TEST_P(DetectionAccuracy, CentresLieOnTheTruth) {
    AccuracyCase const& c = GetParam();
    TargetRenderer const& renderer = rendererFor(c.cameraName);
    auto const poses = posesFor(renderer);
    // Fatal because the next line indexes the vector without a bounds check.
    ASSERT_LT(c.poseIndex, poses.size());
    const RenderedView view = renderer.render(poses[c.poseIndex]);
    // A grid cut by the frame's edge would make the detection fail for a reason that has nothing
    // to do with accuracy, so such a pose stops the test here.
    ASSERT_TRUE(view.gridInside);

    Calibrator calibrator(PATTERN, static_cast<float>(renderer.layout().hdist), Calibrator::MONOCULAR, WORKING.width,
                          WORKING.height);
    // The detection resizes and draws on its argument. The clone keeps view.image at the camera's
    // size, which the conversion of the truth below still needs.
    cv::Mat frame = view.image.clone();
    std::vector<cv::Point2d> points;
    ASSERT_TRUE(calibrator.DetectPoints(frame, points, true));
    // Fatal because the loop below uses one index for both vectors. It also pairs them by
    // position, so the detector must return the centres in the renderer's order.
    ASSERT_EQ(points.size(), view.centres.size());
    EXPECT_EQ(frame.size(), WORKING);
    EXPECT_TRUE(calibrator.IsDetected());

    double worst = 0.0;
    for (size_t i = 0; i < points.size(); ++i) {
        const cv::Point2d truth = toWorkingFrame(view.centres[i], view.image.size());
        worst = std::max(worst, cv::norm(points[i] - truth));
    }
    EXPECT_LE(worst, c.tolerance);
    // Reached even when the tolerance is exceeded, since EXPECT_LE does not leave the test, so the
    // report holds the figure for failed cases too.
    RecordProperty("worst_error_px", std::to_string(worst));
}

// Makes one case for each pose of each camera, taking the number of poses from the renderer, so a
// pose added there is tested without a change here. The tolerance is 0.5 pixels for the webcam and
// 0.75 for the HD camera.
std::vector<AccuracyCase> accuracyCases() {
    std::vector<AccuracyCase> cases;
    for (const std::string name : {"webcam", "hd"}) {
        TargetRenderer const& renderer = rendererFor(name);
        const size_t count = posesFor(renderer).size();
        for (size_t i = 0; i < count; ++i) cases.push_back({name, i, name == "hd" ? 0.75 : 0.5});
    }
    return cases;
}

// Builds names such as hdPose3. GoogleTest needs them unique and made of letters, digits and
// underscores, which also binds any camera name added to the cases.
INSTANTIATE_TEST_SUITE_P(Detection, DetectionAccuracy, ::testing::ValuesIn(accuracyCases()), [](auto const& info) {
    return info.param.cameraName + "Pose" + std::to_string(info.param.poseIndex);
});

// Where the overlay's last line, the detection rate, is drawn: its text depends on the time the
// detection took, so comparisons of drawn frames leave this box out.
const cv::Rect RATE_TEXT(126, 82, 514, 28);

// What a detection draws on the working frame `plain`: the found grid when `points` is given, then
// the overlay lines but the rate, composed for this snapshot count and status.
cv::Mat expectedDrawing(cv::Mat const& plain, std::vector<cv::Point2d> const* points, int snapshots, int status) {
    cv::Mat drawn = plain.clone();
    if (points != nullptr) {
        cv::Mat centres;
        // drawChessboardCorners takes single-precision corners, while the detection returns
        // doubles.
        cv::Mat(*points).convertTo(centres, CV_32F);
        cv::drawChessboardCorners(drawn, PATTERN, centres, true);
    }
    // The 0.1 stands in the place of the detection time and can be arbitrary, because it shows in
    // the last line alone, which the loop leaves out.
    auto const lines = InfoOverlay::compose(snapshots, -1, drawn.size(), status, 0.1);
    // With four lines this draws indices 0 to 2. Writing i + 1 < size rather than i < size - 1
    // keeps an empty list from wrapping around to a huge unsigned bound.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        // Font, scale, thickness and line type have to equal those the calibrator draws with,
        // since the tests accept no difference at all.
        cv::putText(drawn, lines[i].text, lines[i].origin, cv::FONT_HERSHEY_DUPLEX, 0.5, lines[i].colour, 1,
                    cv::LINE_AA, false);
    }
    return drawn;
}

// The largest difference of two frames outside the rate's box.
double differenceOutsideTheRate(cv::Mat const& a, cv::Mat const& b) {
    // Blanking happens on clones, so the callers' frames keep their rate text for the later
    // rateDrawn check.
    cv::Mat first = a.clone(), second = b.clone();
    first(RATE_TEXT).setTo(cv::Scalar::all(0));
    second(RATE_TEXT).setTo(cv::Scalar::all(0));
    return cv::norm(first, second, cv::NORM_INF);
}

// True when something was drawn in the rate's box of `drawn`, which is `plain` elsewhere.
bool rateDrawn(cv::Mat const& drawn, cv::Mat const& plain) {
    // One channel of one pixel differing by more than 100 is enough. This tells that some text is
    // there, not what it says.
    return cv::norm(drawn(RATE_TEXT), plain(RATE_TEXT), cv::NORM_INF) > 100;
}

// Frames of the 640 x 480 camera shared by the behaviour tests below.
class Detection : public ::testing::Test {
protected:
    static TargetRenderer const& renderer() { return rendererFor("webcam"); }
    static cv::Mat frameWithTarget(size_t poseIndex = 0) {
        // The index is not checked, so callers must stay below the number of webcam poses.
        return renderer().render(posesFor(renderer())[poseIndex]).image;
    }
    // The target pushed half out of the frame.
    static cv::Mat frameWithCutTarget() {
        const Pose pose = testsupport::poseAt(renderer().camera(), renderer().layout(), {620, 240}, 0.45, 0, 0, 0);
        const RenderedView view = renderer().render(pose);
        // Guards the premise of the tests using this frame: with the whole grid visible, a
        // detection would be correct. It is not an ASSERT because those return without a value and
        // cannot be used in a function that returns one.
        EXPECT_FALSE(view.gridInside);
        return view.image;
    }
    static cv::Mat blankFrame() { return testsupport::blankWebcamFrame(); }

    float hdist() const { return static_cast<float>(renderer().layout().hdist); }
};

TEST_F(Detection, CutOrAbsentTargetIsNotFoundAndClearsTheLastDetection) {
    Calibrator calibrator(PATTERN, hdist(), Calibrator::MONOCULAR, 640, 480);
    std::vector<cv::Point2d> points;
    // Each round starts with a successful detection, so the false results afterwards show that the
    // failed one cleared the state, not merely that nothing had been found yet.
    for (cv::Mat const& missing : {frameWithCutTarget(), blankFrame()}) {
        cv::Mat found = frameWithTarget();
        ASSERT_TRUE(calibrator.DetectPoints(found, points, false));
        ASSERT_TRUE(calibrator.IsDetected());

        cv::Mat frame = missing.clone();
        EXPECT_FALSE(calibrator.DetectPoints(frame, points, false));
        EXPECT_FALSE(calibrator.IsDetected());
        EXPECT_FALSE(calibrator.AddPoints());
    }
}

TEST_F(Detection, EmptyFrameIsNotFoundAndStaysEmpty) {
    Calibrator calibrator(PATTERN, hdist(), Calibrator::MONOCULAR, 640, 480);
    // Flipping is switched on so that the empty frame is tried with that step enabled as well.
    calibrator.SetFlipImage(true);
    cv::Mat empty;
    std::vector<cv::Point2d> points;
    EXPECT_FALSE(calibrator.DetectPoints(empty, points, true));
    EXPECT_TRUE(empty.empty());

    Calibrator stereo(PATTERN, hdist(), Calibrator::STEREO, 640, 480);
    cv::Mat emptyRight;
    // One vector serves as both outputs, which is enough here because only the return value is
    // examined.
    EXPECT_FALSE(stereo.DetectStereoPoints(empty, emptyRight, points, points, true));
}

TEST_F(Detection, OverlayIsDrawnOnlyWhenAskedAndNeverOnTheKeptCopy) {
    Calibrator calibrator(PATTERN, hdist(), Calibrator::MONOCULAR, 640, 480);
    std::vector<cv::Point2d> points;
    const cv::Mat input = frameWithTarget();

    cv::Mat plain = input.clone();
    ASSERT_TRUE(calibrator.DetectPoints(plain, points, false));
    // The input already has the working size, so the resize changes no pixel and any difference
    // would come from drawing.
    EXPECT_EQ(cv::norm(plain, input, cv::NORM_INF), 0.0);

    cv::Mat drawn = input.clone();
    ASSERT_TRUE(calibrator.DetectPoints(drawn, points, true));
    // The grid is drawn from the points just returned, so this checks the drawing and not the
    // accuracy of the centres.
    const cv::Mat expected = expectedDrawing(input, &points, 0, Calibrator::STATUS_NOT_READY);
    EXPECT_EQ(differenceOutsideTheRate(drawn, expected), 0.0);
    EXPECT_TRUE(rateDrawn(drawn, expected));
    // Checked after a detection that drew: the copy the calibrator keeps must still equal the bare
    // input.
    EXPECT_EQ(cv::norm(CalibratorTestPeer::detectedFrameLeft(calibrator), input, cv::NORM_INF), 0.0);

    cv::Mat notFound = blankFrame();
    EXPECT_FALSE(calibrator.DetectPoints(notFound, points, true));
    const cv::Mat overlayAlone = expectedDrawing(blankFrame(), nullptr, 0, Calibrator::STATUS_NOT_READY);
    EXPECT_EQ(differenceOutsideTheRate(notFound, overlayAlone), 0.0);
    EXPECT_TRUE(rateDrawn(notFound, overlayAlone));
}

// The overlay shows the calibrator's own snapshot count and status, found or not.
TEST_F(Detection, OverlayShowsTheCalibratorsCountAndStatus) {
    // The bare 7 goes through the same comparison as the named statuses: the drawing must match
    // whatever compose gives for it.
    for (int const status : {Calibrator::STATUS_READY, Calibrator::STATUS_COMPLETED, Calibrator::STATUS_PROGRESS, 7}) {
        SCOPED_TRACE(status);
        Calibrator calibrator(PATTERN, hdist(), Calibrator::MONOCULAR, 640, 480);
        std::vector<cv::Point2d> points;
        cv::Mat first = frameWithTarget(1);
        ASSERT_TRUE(calibrator.DetectPoints(first, points, false));
        // Adding the same points twice counts as two snapshots. The status is set after the adds,
        // since an add can be refused while the status is STATUS_PROGRESS.
        calibrator.AddPoints(points);
        calibrator.AddPoints(points);
        calibrator.SetStatus(status);

        cv::Mat found = frameWithTarget(2);
        ASSERT_TRUE(calibrator.DetectPoints(found, points, true));
        EXPECT_EQ(differenceOutsideTheRate(found, expectedDrawing(frameWithTarget(2), &points, 2, status)), 0.0);
        cv::Mat notFound = blankFrame();
        EXPECT_FALSE(calibrator.DetectPoints(notFound, points, true));
        EXPECT_EQ(differenceOutsideTheRate(notFound, expectedDrawing(blankFrame(), nullptr, 2, status)), 0.0);
    }
}

TEST_F(Detection, FlipMirrorsTheFrameButNotTheCentres) {
    Calibrator plainCalibrator(PATTERN, hdist(), Calibrator::MONOCULAR, 640, 480);
    Calibrator flipping(PATTERN, hdist(), Calibrator::MONOCULAR, 640, 480);
    flipping.SetFlipImage(true);
    std::vector<cv::Point2d> plainPoints, flippedPoints;
    cv::Mat plain = frameWithTarget(3), flipped = frameWithTarget(3);
    ASSERT_TRUE(plainCalibrator.DetectPoints(plain, plainPoints, false));
    ASSERT_TRUE(flipping.DetectPoints(flipped, flippedPoints, false));

    // The centres stay in the coordinates of the unmirrored frame, equal to the last bit. A caller
    // placing them on the flipped frame has to mirror x itself.
    EXPECT_EQ(flippedPoints, plainPoints);
    cv::Mat mirrored;
    // Flip code 1 mirrors left to right, so column 0 of the 640 becomes column 639.
    cv::flip(plain, mirrored, 1);
    EXPECT_EQ(cv::norm(flipped, mirrored, cv::NORM_INF), 0.0);
}

// Every detection brings the frame to the working size by OpenCV's nearest-neighbour resize, with
// the centre crop when the aspect differs: pixel for pixel, found or not.
TEST_F(Detection, FrameBecomesItsNearestNeighbourResize) {
    TargetRenderer const& hd = rendererFor("hd");
    cv::Mat small;
    cv::resize(frameWithTarget(2), small, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
    cv::Mat wide;  // 1280 x 480: scale 1, the centre 640 columns
    cv::resize(frameWithTarget(4), wide, cv::Size(1280, 480), 0, 0, cv::INTER_LINEAR);
    struct Case {
        char const* name;
        cv::Mat source;
        cv::Size scaled;  // before the crop
    };
    const Case cases[] = {
        {"320 x 240", small, cv::Size(640, 480)},
        {"1280 x 720", hd.render(posesFor(hd)[0]).image, cv::Size(853, 480)},
        {"1280 x 480", wide, cv::Size(1280, 480)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat scaled;
        cv::resize(c.source, scaled, c.scaled, 0, 0, cv::INTER_NEAREST);
        // The crop offsets use integer division. For 1280 x 720 the scale is 480 / 720, the width
        // 853.3 becomes 853, and x is (853 - 640) / 2 = 106 with y at 0. For 1280 x 480 x is 320,
        // and for 320 x 240 both offsets are 0.
        const cv::Mat expected =
            scaled(cv::Rect((c.scaled.width - 640) / 2, (c.scaled.height - 480) / 2, 640, 480)).clone();

        Calibrator calibrator(PATTERN, hdist(), Calibrator::MONOCULAR, 640, 480);
        cv::Mat frame = c.source.clone();
        std::vector<cv::Point2d> points;
        // The result is ignored on purpose, as the resize must be the same whether or not the
        // target is found.
        calibrator.DetectPoints(frame, points, false);
        ASSERT_EQ(frame.size(), WORKING);
        // A crop handed back as a view into the wider image would have gaps between its rows. The
        // frame must be a compact image instead, so code may read its data as one block.
        EXPECT_TRUE(frame.isContinuous());
        EXPECT_EQ(cv::norm(frame, expected, cv::NORM_INF), 0.0);

        Calibrator stereo(PATTERN, hdist(), Calibrator::STEREO, 640, 480);
        cv::Mat left = c.source.clone(), right = c.source.clone();
        stereo.DetectStereoPoints(left, right, points, points, false);
        EXPECT_EQ(cv::norm(left, expected, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(right, expected, cv::NORM_INF), 0.0);
    }
    std::vector<cv::Point2d> points;
    Calibrator calibrator(PATTERN, static_cast<float>(hd.layout().hdist), Calibrator::MONOCULAR, 640, 480);
    cv::Mat frame = hd.render(posesFor(hd)[0]).image;
    EXPECT_TRUE(calibrator.DetectPoints(frame, points, true));  // the HD camera's target is found at the working size
}

TEST_F(Detection, WrongModeLeavesTheFrameAlone) {
    Calibrator stereo(PATTERN, hdist(), Calibrator::STEREO, 640, 480);
    // cv::Mat takes rows first and cv::Size takes width first, so this is the 1280 x 720 compared
    // below. It differs from the working size so that a resize before the mode check would show.
    cv::Mat big(720, 1280, CV_8UC3, cv::Scalar::all(200));
    std::vector<cv::Point2d> points;
    EXPECT_FALSE(stereo.DetectPoints(big, points, true));
    EXPECT_EQ(big.size(), cv::Size(1280, 720));
    EXPECT_FALSE(stereo.IsDetected());

    Calibrator mono(PATTERN, hdist(), Calibrator::MONOCULAR, 640, 480);
    cv::Mat right = big.clone();
    std::vector<cv::Point2d> rightPoints;
    EXPECT_FALSE(mono.DetectStereoPoints(big, right, points, rightPoints, true));
    EXPECT_EQ(big.size(), cv::Size(1280, 720));
}

TEST_F(Detection, StereoFramesOfDifferentSizesRaiseTheAssertion) {
    Calibrator stereo(PATTERN, hdist(), Calibrator::STEREO, 640, 480);
    cv::Mat left = frameWithTarget(), right(360, 640, CV_8UC3, cv::Scalar::all(128));
    std::vector<cv::Point2d> pointsLeft, pointsRight;
    // Both entry points get the same two frames. The second pass still tests a mismatch because
    // the first leaves the sizes as they were, which the checks at the end of the loop confirm.
    for (const std::string function : {"DetectStereoPoints", "AddStereoPoints"}) {
        try {
            if (function == "DetectStereoPoints") {
                stereo.DetectStereoPoints(left, right, pointsLeft, pointsRight, true);
            } else {
                stereo.AddStereoPoints(left, right, true);
            }
            ADD_FAILURE() << function << " did not raise";
        } catch (cv::Exception const& error) {
            // CV_Assert puts the text of the failed condition in err and the enclosing function's
            // name in func. Renaming the members or reordering the condition in the calibrator
            // therefore requires the same change here.
            EXPECT_EQ(error.code, cv::Error::StsAssert);
            EXPECT_EQ(error.err, "mFrameLeft.size() == mFrameRight.size()");
            EXPECT_EQ(error.func, function);
        }
        EXPECT_EQ(left.size(), WORKING);  // compared before any resize
        EXPECT_EQ(right.size(), cv::Size(640, 360));
    }
    EXPECT_EQ(stereo.GetNumberOfRecords(), 0);  // the mutex was released as the error left
}

TEST_F(Detection, StereoNeedsTheTargetInBothFrames) {
    Calibrator stereo(PATTERN, hdist(), Calibrator::STEREO, 640, 480);
    std::vector<cv::Point2d> pointsLeft, pointsRight;
    cv::Mat left = frameWithTarget(1), right = blankFrame();
    EXPECT_FALSE(stereo.DetectStereoPoints(left, right, pointsLeft, pointsRight, true));
    // The left search fills its vector with 4 * 11 centres although the pair is refused. Callers
    // must go by the return value, not by whether a vector is empty.
    EXPECT_EQ(pointsLeft.size(), 44u);  // whatever the searches wrote
    EXPECT_FALSE(stereo.AddStereoPoints());
    // Not found as a pair: the overlay alone, on the left frame; the right one as it came.
    const cv::Mat overlayAlone = expectedDrawing(frameWithTarget(1), nullptr, 0, Calibrator::STATUS_NOT_READY);
    EXPECT_EQ(differenceOutsideTheRate(left, overlayAlone), 0.0);
    EXPECT_TRUE(rateDrawn(left, overlayAlone));
    EXPECT_EQ(cv::norm(right, blankFrame(), cv::NORM_INF), 0.0);

    // Rendered afresh because the failed attempt drew its overlay on the left frame.
    left = frameWithTarget(1);
    right = frameWithTarget(2);
    // Taken before the detection draws the grid on the right frame; it is the reference for both
    // the drawing and the stored snapshot.
    const cv::Mat rightInput = right.clone();
    ASSERT_TRUE(stereo.DetectStereoPoints(left, right, pointsLeft, pointsRight, true));
    // Found: the grid on both frames, the overlay on the left one only.
    const cv::Mat leftExpected = expectedDrawing(frameWithTarget(1), &pointsLeft, 0, Calibrator::STATUS_NOT_READY);
    EXPECT_EQ(differenceOutsideTheRate(left, leftExpected), 0.0);
    EXPECT_TRUE(rateDrawn(left, leftExpected));
    cv::Mat rightExpected = rightInput.clone(), rightCentres;
    cv::Mat(pointsRight).convertTo(rightCentres, CV_32F);
    cv::drawChessboardCorners(rightExpected, PATTERN, rightCentres, true);
    EXPECT_EQ(cv::norm(right, rightExpected, cv::NORM_INF), 0.0);
    EXPECT_FALSE(stereo.IsDetected());  // a single-camera query
    testing::internal::CaptureStdout();
    EXPECT_TRUE(stereo.AddStereoPoints());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DEBUG : New points added. Snapshot count: 1\n");
    // Index 0 is this pair's snapshot because the earlier refused add recorded nothing. The stored
    // frame must be the one without the grid.
    EXPECT_EQ(CalibratorTestPeer::imagePointsRight(stereo)[0], pointsRight);
    EXPECT_EQ(cv::norm(CalibratorTestPeer::snapshotFramesRight(stereo)[0], rightInput, cv::NORM_INF), 0.0);
}

TEST_F(Detection, StereoFlipMirrorsBothFrames) {
    Calibrator stereo(PATTERN, hdist(), Calibrator::STEREO, 640, 480);
    stereo.SetFlipImage(true);
    cv::Mat left = frameWithTarget(1), right = frameWithTarget(2);
    // The mirrored references are made before the detection, which overwrites both frames.
    cv::Mat expectedLeft, expectedRight;
    cv::flip(left, expectedLeft, 1);
    cv::flip(right, expectedRight, 1);
    std::vector<cv::Point2d> pointsLeft, pointsRight;
    ASSERT_TRUE(stereo.DetectStereoPoints(left, right, pointsLeft, pointsRight, false));
    EXPECT_EQ(cv::norm(left, expectedLeft, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(right, expectedRight, cv::NORM_INF), 0.0);
}

TEST_F(Detection, StereoDetectionIsRefusedWhileInProgress) {
    Calibrator stereo(PATTERN, hdist(), Calibrator::STEREO, 640, 480);
    // Setting the status directly is enough to trigger the refusal, so no solve has to be running
    // and the test has no timing in it.
    stereo.SetStatus(Calibrator::STATUS_PROGRESS);
    cv::Mat left = frameWithTarget(), right = frameWithTarget();
    const cv::Mat input = left.clone();
    std::vector<cv::Point2d> pointsLeft, pointsRight;
    EXPECT_FALSE(stereo.DetectStereoPoints(left, right, pointsLeft, pointsRight, true));
    EXPECT_EQ(cv::norm(left, input, cv::NORM_INF), 0.0);
    // The refusal comes before any search writes its centres, unlike a pair with one missing
    // target, where the left vector is filled.
    EXPECT_TRUE(pointsLeft.empty());
}

TEST_F(Detection, SingleCameraDetectionGoesOnWhileInProgress) {
    Calibrator calibrator(PATTERN, hdist(), Calibrator::MONOCULAR, 640, 480);
    calibrator.SetStatus(Calibrator::STATUS_PROGRESS);
    cv::Mat frame = frameWithTarget();
    std::vector<cv::Point2d> points;
    EXPECT_TRUE(calibrator.DetectPoints(frame, points, true));
    EXPECT_FALSE(calibrator.AddPoints());  // but the add is refused
}

}  // namespace
