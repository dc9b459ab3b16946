/*
 * Gives rendered pictures of a calibration sheet to OpenCV's circle grid detector and checks the
 * result against what the renderer reports as true. Poses come from variedPoses or poseAt, pass
 * through render, and the resulting image goes to detect. The detections are then measured against
 * the true centres, used to calibrate a camera, or expected to fail when the grid is hidden. The
 * last test compares images directly, without detection. The tests share two renderers from
 * rendererFor.
 */
#include "TargetRenderer.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <ostream>
#include <string>
#include <vector>

namespace {

using testsupport::Camera;
using testsupport::Pose;
using testsupport::RenderedView;
using testsupport::RenderOptions;
using testsupport::SheetLayout;
using testsupport::TargetRenderer;

enum class CameraKind { Webcam, Hd };

TargetRenderer const& rendererFor(CameraKind kind) {
    // Both renderers are built on the first call, whichever kind is asked for, and live until the
    // program ends, so the returned reference can be kept.
    static const TargetRenderer webcam(testsupport::typicalWebcam());
    static const TargetRenderer hd(testsupport::typicalHdCamera());
    return kind == CameraKind::Webcam ? webcam : hd;
}

std::string nameOf(CameraKind kind) { return kind == CameraKind::Webcam ? "Webcam" : "Hd"; }

// The call the library makes.
bool detect(cv::Mat const& image, std::vector<cv::Point2f>& centres) {
    // Four circles in each of 11 staggered rows make 44 centres; the call returns true only when
    // the whole grid is found.
    return cv::findCirclesGrid(image, cv::Size(4, 11), centres, cv::CALIB_CB_ASYMMETRIC_GRID,
                               cv::SimpleBlobDetector::create());
}

// Compares index by index, so truth needs the same order and at least as many points. An offset of
// (3, 4) pixels counts as 5. Empty input gives 0, which would pass an upper limit, so sizes must
// be checked first.
double largestError(std::vector<cv::Point2f> const& detected, std::vector<cv::Point2d> const& truth) {
    double largest = 0;
    for (size_t i = 0; i < detected.size(); ++i) {
        largest = std::max(largest, cv::norm(cv::Point2d(detected[i]) - truth[i]));
    }
    return largest;
}

// The count comes from the webcam but indexes the poses of both cameras: with fewer HD poses at()
// would throw, with more the surplus would go untested.
int const kVariedPoseCount =
    static_cast<int>(testsupport::variedPoses(testsupport::typicalWebcam(), SheetLayout{}).size());

// Detection of every varied pose agrees with the true centres, sharp and with blur and noise.
struct ImagingCase {
    char const* name;
    CameraKind camera;
    RenderOptions options;
};

const ImagingCase kImagingCases[] = {
    {"WebcamSharp", CameraKind::Webcam, {}},
    {"HdSharp", CameraKind::Hd, {}},
    {"WebcamBlurredNoisy", CameraKind::Webcam, {4, 1.0, 2.0, 1}},
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of its
// type; otherwise failures show raw bytes.
void PrintTo(CameraKind kind, std::ostream* os) { *os << nameOf(kind); }

void PrintTo(ImagingCase const& imaging, std::ostream* os) { *os << imaging.name; }

class VariedPoseDetection : public ::testing::TestWithParam<std::tuple<ImagingCase, int>> {};

TEST_P(VariedPoseDetection, FindsTheGridAtTheTrueCentres) {
    auto const& [imaging, poseIndex] = GetParam();
    TargetRenderer const& renderer = rendererFor(imaging.camera);
    const Pose pose = testsupport::variedPoses(renderer.camera(), renderer.layout()).at(poseIndex);

    const RenderedView view = renderer.render(pose, imaging.options);
    ASSERT_EQ(view.image.type(), CV_8UC3);
    ASSERT_EQ(view.image.size(), renderer.camera().imageSize);
    EXPECT_TRUE(view.gridInside);

    std::vector<cv::Point2f> detected;
    ASSERT_TRUE(detect(view.image, detected));
    ASSERT_EQ(detected.size(), view.centres.size());
    // The worst circle decides, not the mean, so one misplaced centre or a grid numbered from the
    // other end fails.
    EXPECT_LT(largestError(detected, view.centres), 0.5);
}

INSTANTIATE_TEST_SUITE_P(Renderer, VariedPoseDetection,
                         ::testing::Combine(::testing::ValuesIn(kImagingCases), ::testing::Range(0, kVariedPoseCount)),
                         [](auto const& info) {
                             return std::string(std::get<0>(info.param).name) + "Pose" +
                                    std::to_string(std::get<1>(info.param));
                         });

// Calibrating from the detections of the varied poses gives back the camera they were rendered with,
// which checks the renderer's intrinsics, distortion and pixel-centre conventions end to end and that
// the poses are varied enough to calibrate from.
class VariedPoseCalibration : public ::testing::TestWithParam<CameraKind> {};

TEST_P(VariedPoseCalibration, RecoversTheCamera) {
    TargetRenderer const& renderer = rendererFor(GetParam());
    // calibrateCamera takes single-precision points here, so the sheet is converted once and
    // copied in for each view.
    std::vector<cv::Point3f> sheet;
    for (cv::Point3d const& p : renderer.objectPoints()) sheet.emplace_back(p);

    std::vector<std::vector<cv::Point3f>> objectPoints;
    std::vector<std::vector<cv::Point2f>> imagePoints;
    for (Pose const& pose : testsupport::variedPoses(renderer.camera(), renderer.layout())) {
        std::vector<cv::Point2f> detected;
        // A missed pose ends the test here, since calibrateCamera needs as many image points as
        // sheet points in every view.
        ASSERT_TRUE(detect(renderer.render(pose).image, detected));
        objectPoints.push_back(sheet);
        imagePoints.push_back(detected);
    }
    cv::Mat K, distCoeffs;
    std::vector<cv::Mat> rvecs, tvecs;
    double const rms =
        cv::calibrateCamera(objectPoints, imagePoints, renderer.camera().imageSize, K, distCoeffs, rvecs, tvecs);

    cv::Matx33d const& trueK = renderer.camera().K;
    EXPECT_LT(rms, 0.1);
    // Focal lengths get a relative tolerance of 0.2 percent: a true 600 allows 1.2 pixels. The
    // principal point below gets an absolute half pixel.
    EXPECT_NEAR(K.at<double>(0, 0), trueK(0, 0), 2e-3 * trueK(0, 0));
    EXPECT_NEAR(K.at<double>(1, 1), trueK(1, 1), 2e-3 * trueK(1, 1));
    EXPECT_NEAR(K.at<double>(0, 2), trueK(0, 2), 0.5);
    EXPECT_NEAR(K.at<double>(1, 2), trueK(1, 2), 0.5);
    EXPECT_NEAR(distCoeffs.at<double>(0), renderer.camera().distCoeffs.at<double>(0), 0.01);
}

INSTANTIATE_TEST_SUITE_P(Renderer, VariedPoseCalibration, ::testing::Values(CameraKind::Webcam, CameraKind::Hd),
                         [](auto const& info) { return nameOf(info.param); });

// Views with no whole grid in them: nothing is detected and gridInside says so.
struct HiddenGridCase {
    char const* name;
    cv::Point2d imagePoint;  // of the grid centre, as fractions of the image
    double distance;
    double yawDeg;
    bool inkVisible;    // some circle shows in the frame
    bool paperVisible;  // some of the sheet shows in the frame
};

const HiddenGridCase kHiddenGridCases[] = {
    {"PartlyOutsideFrame", {0.95, 0.5}, 0.45, 0, true, true},
    {"WhollyOutsideFrame", {-1.5, 0.5}, 0.45, 0, false, false},
    {"SeenFromBehind", {0.5, 0.5}, 0.45, 180, false, true},
    {"BehindTheCamera", {0.5, 0.5}, -0.45, 0, false, false},
};

void PrintTo(HiddenGridCase const& hidden, std::ostream* os) { *os << hidden.name; }

class HiddenGrid : public ::testing::TestWithParam<HiddenGridCase> {};

TEST_P(HiddenGrid, IsNotDetected) {
    HiddenGridCase const& hidden = GetParam();
    TargetRenderer const& renderer = rendererFor(CameraKind::Webcam);
    const cv::Size size = renderer.camera().imageSize;
    // Scaling by size minus one puts fractions 0 and 1 on the centres of the first and last
    // pixels: 0.5 of a 640-pixel width is 319.5.
    const cv::Point2d imagePoint(hidden.imagePoint.x * (size.width - 1), hidden.imagePoint.y * (size.height - 1));
    const Pose pose =
        testsupport::poseAt(renderer.camera(), renderer.layout(), imagePoint, hidden.distance, hidden.yawDeg, 0, 0);

    const RenderedView view = renderer.render(pose);
    EXPECT_FALSE(view.gridInside);
    std::vector<cv::Point2f> detected;
    EXPECT_FALSE(detect(view.image, detected));

    // Ink is far darker and paper far lighter than the grey background.
    cv::Mat grey;
    cv::cvtColor(view.image, grey, cv::COLOR_BGR2GRAY);
    double darkest = 0, lightest = 0;
    cv::minMaxLoc(grey, &darkest, &lightest);
    // Comparing two truth values checks both directions: ink must show where expected and be
    // absent elsewhere. With neither ink nor paper in view, every grey level must lie from 100 to
    // 160.
    EXPECT_EQ(darkest < 100, hidden.inkVisible) << "darkest grey level " << darkest;
    EXPECT_EQ(lightest > 160, hidden.paperVisible) << "lightest grey level " << lightest;
}

INSTANTIATE_TEST_SUITE_P(Renderer, HiddenGrid, ::testing::ValuesIn(kHiddenGridCases),
                         [](auto const& info) { return std::string(info.param.name); });

// Tests compare images, so the noise must come from the seed alone.
TEST(TargetRenderer, NoiseDependsOnlyOnTheSeed) {
    TargetRenderer const& renderer = rendererFor(CameraKind::Webcam);
    const Pose pose = testsupport::variedPoses(renderer.camera(), renderer.layout()).front();
    const RenderOptions noisy{4, 0, 2.0, 7};
    RenderOptions otherSeed = noisy;
    otherSeed.seed = 8;

    const cv::Mat first = renderer.render(pose, noisy).image;
    // Moves OpenCV's default generator between the renders, so noise drawn from it would differ
    // and fail the next check.
    cv::theRNG().state = 12345;
    EXPECT_EQ(cv::norm(first, renderer.render(pose, noisy).image, cv::NORM_INF), 0);
    EXPECT_GT(cv::norm(first, renderer.render(pose, otherSeed).image, cv::NORM_INF), 0);
}

}  // namespace
