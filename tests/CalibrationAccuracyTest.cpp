/*
 * Solves a Calibrator from rendered views of a target and checks that it finds the camera the
 * renderer used. Each parameter set names a camera and a lens model. The snapshots of a camera are
 * gathered on its first use and kept in a function-local map, so the tests of one camera share a
 * Calibrator and solve it afresh with their own model. The comparisons are made in working-frame
 * pixels, and the remaining errors are recorded as test properties.
 */
#include "Calibrator.h"
#include "Log.h"
#include "SampleFrames.h"
#include "SampleSnapshots.h"
#include "ScopedLogLevel.h"
#include "WorkingFrame.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace {

using testsupport::TargetRenderer;

struct AccuracyCase {
    std::string cameraName;  // "webcam" 640 x 480, or "hd" 1280 x 720 brought to 640 x 480
    int model;
    int distortionTerms;  // columns of the solved distortion row
};

// A name other than "hd" gets the webcam; the hd renderer is built on the first call whichever
// name is asked for.
TargetRenderer const& rendererFor(std::string const& cameraName) {
    static const TargetRenderer hd(testsupport::typicalHdCamera());
    return cameraName == "hd" ? hd : testsupport::webcamRenderer();
}

// One calibrator per camera, filled once with the varied views of the working frame: solving it
// again with another model is allowed and leaves the snapshots as they are.
Calibrator& filledCalibrator(std::string const& cameraName) {
    static std::map<std::string, std::unique_ptr<Calibrator>> calibrators;
    auto& calibrator = calibrators[cameraName];
    // The lookup above inserts a null pointer for a new name, so null means the views are still to
    // be added.
    if (!calibrator) {
        TargetRenderer const& renderer = rendererFor(cameraName);
        calibrator = std::make_unique<Calibrator>(renderer.layout().patternSize,
                                                  static_cast<float>(renderer.layout().hdist), Calibrator::MONOCULAR,
                                                  testsupport::WORKING_SIZE.width, testsupport::WORKING_SIZE.height);
        auto const poses = testsupport::posesInWorkingFrame(renderer);
        EXPECT_EQ(testsupport::addSnapshots(*calibrator, renderer, poses), static_cast<int>(poses.size()));
    }
    return *calibrator;
}

class CalibrationAccuracy : public ::testing::TestWithParam<AccuracyCase> {
protected:
    testsupport::ScopedLogLevel const errorsOnly{Log::LEVEL_ERROR};  // for the whole test, then restored
};

TEST_P(CalibrationAccuracy, RecoversTheRenderingCamera) {
    AccuracyCase const& c = GetParam();
    Calibrator& calibrator = filledCalibrator(c.cameraName);
    // The solver works on 640 x 480 frames, so the truth has to be in those pixels before it is
    // compared.
    const cv::Matx33d truth = testsupport::toWorkingCamera(rendererFor(c.cameraName).camera());

    float const rms = calibrator.ComputeCalibration(c.model);

    EXPECT_EQ(calibrator.GetStatus(), Calibrator::STATUS_COMPLETED);
    EXPECT_GT(rms, 0.0f);
    EXPECT_LT(rms, 0.3f);
    EXPECT_EQ(calibrator.GetRMS(), rms);
    const cv::Mat K = calibrator.GetK();
    // These two stop the test, because at<double> on another size or type would read the wrong
    // memory.
    ASSERT_EQ(K.size(), cv::Size(3, 3));
    ASSERT_EQ(K.type(), CV_64F);
    EXPECT_NEAR(K.at<double>(0, 0), truth(0, 0), 0.005 * truth(0, 0));
    EXPECT_NEAR(K.at<double>(1, 1), truth(1, 1), 0.005 * truth(1, 1));
    // A distance, not a bound per axis: errors of 1.5 px in both x and y give 2.12 px and fail.
    double const principalPointError =
        cv::norm(cv::Point2d(K.at<double>(0, 2), K.at<double>(1, 2)) - cv::Point2d(truth(0, 2), truth(1, 2)));
    EXPECT_LT(principalPointError, 2.0);
    const cv::Mat distortion = calibrator.GetDistCoefs();
    EXPECT_EQ(distortion.size(), cv::Size(c.distortionTerms, 1));
    EXPECT_EQ(distortion.type(), CV_64F);
    RecordProperty("fx_error_percent", std::to_string(100.0 * (K.at<double>(0, 0) / truth(0, 0) - 1.0)));
    RecordProperty("principal_point_error_px", std::to_string(principalPointError));
    RecordProperty("rms_px", std::to_string(rms));
}

INSTANTIATE_TEST_SUITE_P(Solve, CalibrationAccuracy,
                         ::testing::Values(AccuracyCase{"webcam", Calibrator::MODEL_CLASSIC, 5},
                                           AccuracyCase{"webcam", Calibrator::MODEL_RATIONAL, 14},
                                           AccuracyCase{"hd", Calibrator::MODEL_CLASSIC, 5},
                                           AccuracyCase{"hd", Calibrator::MODEL_RATIONAL, 14}),
                         [](auto const& info) {
                             // Test names must be unique and alphanumeric; the camera name and
                             // model number together differ for each case.
                             return info.param.cameraName + "Model" + std::to_string(info.param.model);
                         });

}  // namespace
