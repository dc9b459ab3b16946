// The assistant's pose overlay: rings at the goal in the row colours, the sheet and its marker,
// the score bar, and frames left alone where nothing is drawn. The overlay pulses with time, so
// the checks hold for every phase of the pulsation.
#include "CalibAssistant.h"
#include "CalibAssistantTestPeer.h"
#include "Log.h"
#include "PoseModelFiles.h"
#include "ScopedLogLevel.h"
#include "TargetRenderer.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace {

using testsupport::PosePoints;

const cv::Size FRAME_SIZE(640, 480);
const cv::Scalar GREY(128, 128, 128);

// A frontal pose of the sheet, large enough that neighbouring rings stay apart.
PosePoints frontalPose() {
    const testsupport::Camera camera{cv::Matx33d(600, 0, 320, 0, 600, 240, 0, 0, 1), cv::Mat(), FRAME_SIZE};
    const testsupport::TargetRenderer renderer(camera);
    auto const pose = testsupport::poseAt(camera, renderer.layout(), cv::Point2d(320, 240), 0.5, 0, 0, 0);
    return testsupport::toPosePoints(renderer.projectedCentres(pose));
}

class AssistantOverlay : public testing::Test {
protected:
    testsupport::ScopedLogLevel const errorsOnly{Log::LEVEL_ERROR};  // for the whole test, then restored

    // An assistant on the frontal pose; recorded at twice the frame size it draws at scale 0.5.
    std::unique_ptr<CalibAssistant> startedAssistant(int recordingFactor = 1) {
        PosePoints recorded;
        for (auto const& p : pose) recorded.push_back(p * static_cast<float>(recordingFactor));
        testsupport::writePoseModel(scratch.file("model.json"), FRAME_SIZE * recordingFactor, {recorded, recorded});
        auto assistant = std::make_unique<CalibAssistant>(FRAME_SIZE.width, FRAME_SIZE.height, 4, 11);
        assistant->Start(scratch.file("model.json"));
        return assistant;
    }

    static cv::Mat drawn(CalibAssistant& assistant, cv::Mat const& original) {
        cv::Mat frame = original.clone();
        assistant.DrawPose(frame);
        return frame;
    }

    // Where the rings sit: the reference layout through the assistant's homography.
    static PosePoints ringCentres(CalibAssistant const& assistant) {
        PosePoints centres;
        cv::perspectiveTransform(CalibAssistantTestPeer::patternPoints(assistant), centres,
                                 CalibAssistantTestPeer::homography(assistant));
        return centres;
    }

    // Distance from a ring's centre, along the row to the right, of the pixel that differs most
    // from the tinted sheet inside the ring: the ring's radius.
    static int ringRadius(cv::Mat const& frame, cv::Point2f centre) {
        const cv::Point c(cvRound(centre.x), cvRound(centre.y));
        const cv::Vec3b inside = frame.at<cv::Vec3b>(c);
        int best = 0;
        double bestContrast = 0;
        for (int d = 1; d <= 14; ++d) {
            double const contrast = cv::norm(cv::Vec3d(frame.at<cv::Vec3b>(c + cv::Point(d, 0))) - cv::Vec3d(inside));
            if (contrast > bestContrast) {
                bestContrast = contrast;
                best = d;
            }
        }
        return best;
    }

    testsupport::ScratchDirectory scratch;
    PosePoints pose = frontalPose();
};

TEST_F(AssistantOverlay, InactiveOrStoppedAssistantLeavesTheFrameAlone) {
    cv::Mat noise(FRAME_SIZE, CV_8UC3);
    cv::randu(noise, 0, 256);

    CalibAssistant inactive(FRAME_SIZE.width, FRAME_SIZE.height, 4, 11);
    EXPECT_EQ(cv::norm(drawn(inactive, noise), noise, cv::NORM_INF), 0);

    auto stopped = startedAssistant();
    stopped->Stop();
    EXPECT_EQ(cv::norm(drawn(*stopped, noise), noise, cv::NORM_INF), 0);
}

TEST_F(AssistantOverlay, FinishedAssistantStillDrawsTheLastPose) {
    auto assistant = startedAssistant();
    assistant->Next();
    ASSERT_TRUE(assistant->Next());
    const cv::Mat grey(FRAME_SIZE, CV_8UC3, GREY);
    EXPECT_GT(cv::norm(drawn(*assistant, grey), grey, cv::NORM_INF), 100);
}

TEST_F(AssistantOverlay, RingsSitAtTheGoal) {
    auto assistant = startedAssistant();
    const PosePoints centres = ringCentres(*assistant);
    // The layout is given in whole units, so its grid is regular only to a fraction of a pixel here.
    for (size_t i = 0; i < centres.size(); ++i) EXPECT_LT(cv::norm(centres[i] - pose[i]), 0.5) << "ring " << i;
}

TEST_F(AssistantOverlay, RingRadiusFollowsTheScale) {
    const cv::Mat grey(FRAME_SIZE, CV_8UC3, GREY);
    for (auto const& [factor, radius] : {std::pair{1, 9}, {2, 4}}) {
        auto assistant = startedAssistant(factor);
        const cv::Mat frame = drawn(*assistant, grey);
        for (cv::Point2f const& centre : ringCentres(*assistant)) {
            EXPECT_EQ(ringRadius(frame, centre), radius) << "recorded at " << factor << "x, ring at " << centre;
        }
    }
}

// Rings of a row of 4 share a colour; the 11 rows run red, orange, yellow, green, cyan, blue,
// magenta, then red, orange, yellow, green. On grey, whatever the pulse's phase, a channel the
// colour has at 255 or 200 ends high, one at 0 low, and orange's green (128) in between.
TEST_F(AssistantOverlay, RingsCarryTheRowColours) {
    enum Level { LOW, MID, HIGH };
    const Level bands[7][3] = {{LOW, LOW, HIGH},  {LOW, MID, HIGH}, {LOW, HIGH, HIGH}, {LOW, HIGH, LOW},
                               {HIGH, HIGH, LOW}, {HIGH, LOW, LOW}, {HIGH, LOW, HIGH}};
    auto assistant = startedAssistant();
    const cv::Mat frame = drawn(*assistant, cv::Mat(FRAME_SIZE, CV_8UC3, GREY));
    const PosePoints centres = ringCentres(*assistant);
    for (size_t i = 0; i < centres.size(); ++i) {
        const cv::Vec3b ring = frame.at<cv::Vec3b>(cv::Point(cvRound(centres[i].x) + 9, cvRound(centres[i].y)));
        Level const* band = bands[(i / 4) % 7];
        for (int channel = 0; channel < 3; ++channel) {
            int const value = ring[channel];
            switch (band[channel]) {
                case LOW: EXPECT_LT(value, 100) << "ring " << i << " channel " << channel; break;
                case MID: EXPECT_TRUE(value > 100 && value < 160) << "ring " << i << " value " << value; break;
                case HIGH: EXPECT_GT(value, 170) << "ring " << i << " channel " << channel; break;
            }
        }
    }
}

// Outside the sheet, away from its outline and from the bar, both blends give every pixel back.
TEST_F(AssistantOverlay, PixelsAwayFromTheSheetKeepTheirValues) {
    auto assistant = startedAssistant();
    cv::Mat noise(FRAME_SIZE, CV_8UC3);
    cv::randu(noise, 0, 256);
    const cv::Mat frame = drawn(*assistant, noise);

    PosePoints outline;
    cv::perspectiveTransform(CalibAssistantTestPeer::patternOutline(*assistant), outline,
                             CalibAssistantTestPeer::homography(*assistant));
    std::vector<cv::Point> corners;
    for (int i = 0; i < 4; ++i) corners.emplace_back(outline[i]);
    cv::Mat touched(FRAME_SIZE, CV_8U, cv::Scalar(0));
    cv::fillConvexPoly(touched, corners, cv::Scalar(255));
    cv::dilate(touched, touched, cv::Mat(), cv::Point(-1, -1), 3);
    touched.rowRange(FRAME_SIZE.height - 4, FRAME_SIZE.height).setTo(255);  // the score bar
    ASSERT_LT(cv::countNonZero(touched), FRAME_SIZE.area() / 2);

    cv::Mat difference, changed;
    cv::absdiff(frame, noise, difference);
    cv::cvtColor(difference, changed, cv::COLOR_BGR2GRAY);
    EXPECT_GT(cv::countNonZero(changed), cv::countNonZero(touched) / 2);  // the drawing shows on the sheet
    changed.setTo(0, touched);
    EXPECT_EQ(cv::countNonZero(changed), 0);
}

TEST_F(AssistantOverlay, ScoreBarSpansTheWidthWithoutAMatchAndShrinksToADotOnOne) {
    auto assistant = startedAssistant();
    int const y = FRAME_SIZE.height - 2;
    auto isGreen = [](cv::Vec3b p) { return p[1] > 200 && p[0] < 60 && p[2] < 60; };

    const cv::Mat noMatch = drawn(*assistant, cv::Mat(FRAME_SIZE, CV_8UC3, GREY));  // score 10000
    for (int x = 0; x < FRAME_SIZE.width; ++x) EXPECT_TRUE(isGreen(noMatch.at<cv::Vec3b>(y, x))) << "x " << x;

    ASSERT_TRUE(assistant->CheckValidity(std::vector<cv::Point2d>(pose.begin(), pose.end())));  // score 0
    const cv::Mat matched = drawn(*assistant, cv::Mat(FRAME_SIZE, CV_8UC3, GREY));
    EXPECT_TRUE(isGreen(matched.at<cv::Vec3b>(y, FRAME_SIZE.width / 2)));
    int greenPixels = 0;
    for (int x = 0; x < FRAME_SIZE.width; ++x) greenPixels += isGreen(matched.at<cv::Vec3b>(y, x));
    EXPECT_LE(greenPixels, 3);
}

// Between the threshold and 3000 the bar's half length grows in proportion: half the width times
// (score - 150) / (3000 - 150), truncated, around the middle of the bottom edge.
TEST_F(AssistantOverlay, ScoreBarLengthFollowsTheScore) {
    auto assistant = startedAssistant();
    int const y = FRAME_SIZE.height - 2;
    auto isGreen = [](cv::Vec3b p) { return p[1] > 200 && p[0] < 60 && p[2] < 60; };
    for (float const shift : {40.0f, 100.0f}) {
        SCOPED_TRACE(shift);
        std::vector<cv::Point2d> detected;
        for (auto const& p : pose) detected.emplace_back(p.x + shift, p.y);
        ASSERT_FALSE(assistant->CheckValidity(detected));
        float const score = CalibAssistantTestPeer::score(*assistant);
        ASSERT_GT(score, 300.0f);
        ASSERT_LT(score, 2800.0f);
        int const half = static_cast<int>(320.0f * (score - 150.0f) / 2850.0f);

        const cv::Mat frame = drawn(*assistant, cv::Mat(FRAME_SIZE, CV_8UC3, GREY));
        int left = FRAME_SIZE.width, right = -1;
        for (int x = 0; x < FRAME_SIZE.width; ++x) {
            if (!isGreen(frame.at<cv::Vec3b>(y, x))) continue;
            left = std::min(left, x);
            right = std::max(right, x);
        }
        EXPECT_NEAR(right, 320 + half, 1);
        EXPECT_NEAR(left, 320 - half, 1);
    }
}

// The sheet's tint, the outline and the orientation marker in the cut-off corner.
TEST_F(AssistantOverlay, SheetIsTintedAndMarkedInItsCutCorner) {
    auto assistant = startedAssistant();
    const cv::Mat frame = drawn(*assistant, cv::Mat(FRAME_SIZE, CV_8UC3, GREY));
    PosePoints outline;
    cv::perspectiveTransform(CalibAssistantTestPeer::patternOutline(*assistant), outline,
                             CalibAssistantTestPeer::homography(*assistant));

    // On grey 128 the sheet reads 128 (0.7 + 0.3 w) + 76.5 (1 - w): 109 to 147 over the pulse.
    const cv::Point2f sheetCentre = (outline[0] + outline[2]) * 0.5f;
    const cv::Point2f betweenRings = (ringCentres(*assistant)[0] + ringCentres(*assistant)[5]) * 0.5f;
    for (cv::Point2f const& p : {sheetCentre, betweenRings}) {
        const cv::Vec3b tint = frame.at<cv::Vec3b>(cv::Point(p));
        EXPECT_TRUE(tint[0] == tint[1] && tint[1] == tint[2] && tint[0] >= 108 && tint[0] <= 148) << tint;
    }
    // The marker is black under the pulsing layer: at most 83 there, whatever the phase.
    const cv::Point2f markerCentre = (outline[3] + outline[4] + outline[5]) / 3.0f;
    EXPECT_LT(frame.at<cv::Vec3b>(cv::Point(markerCentre))[0], frame.at<cv::Vec3b>(cv::Point(sheetCentre))[0]);
}

}  // namespace
