// The project's own single-camera solver against cv::calibrateCamera, the dense solver it replaces,
// called with the same flags and criteria on the same views.
#include "Calibrator.h"
#include "CalibratorTestPeer.h"
#include "Log.h"
#include "SampleSnapshots.h"
#include "ScopedLogLevel.h"
#include "StereoRig.h"
#include "TargetRenderer.h"
#include "engine/SolveInput.h"
#include "solver/CameraSolver.h"
#include "solver/StereoSolver.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using testsupport::TargetRenderer;

constexpr int CLASSIC = 0;
constexpr int RATIONAL = cv::CALIB_RATIONAL_MODEL;
constexpr int FULL = cv::CALIB_RATIONAL_MODEL | cv::CALIB_THIN_PRISM_MODEL | cv::CALIB_TILTED_MODEL;

// The views in the single precision both solvers take.
struct Views {
    std::vector<std::vector<cv::Point3f>> objectPoints;
    std::vector<std::vector<cv::Point2f>> imagePoints;
    cv::Size imageSize;
};

// The grid at `count` random poses of the webcam, its centres projected through the rendering
// camera with 0.05 px of noise, as a detector would find them.
Views randomViews(size_t count, unsigned seed) {
    const TargetRenderer renderer(testsupport::typicalWebcam());
    auto const poses = testsupport::randomPoses(renderer.camera(), renderer.layout(), count, seed);
    const std::vector<cv::Point3d> object = renderer.objectPoints();
    cv::RNG noise(seed);
    std::vector<std::vector<cv::Point3d>> objectPoints;
    std::vector<std::vector<cv::Point2d>> imagePoints;
    for (auto const& pose : poses) {
        std::vector<cv::Point2d> centres = renderer.projectedCentres(pose);
        for (auto& centre : centres) centre += cv::Point2d(noise.gaussian(0.05), noise.gaussian(0.05));
        objectPoints.push_back(object);
        imagePoints.push_back(centres);
    }
    const SolveInput input(objectPoints, imagePoints, nullptr);
    return {input.objectPoints, input.imagePointsLeft, renderer.camera().imageSize};
}

struct Solution {
    cv::Mat K, distortion, rvecs, tvecs, stdIntrinsics, stdExtrinsics, perViewErrors;
    double rms = 0;
};

Solution referenceSolution(Views const& views, int flags, cv::TermCriteria criteria = SolveInput::criteria()) {
    Solution s;
    s.rms = cv::calibrateCamera(views.objectPoints, views.imagePoints, views.imageSize, s.K, s.distortion, s.rvecs,
                                s.tvecs, s.stdIntrinsics, s.stdExtrinsics, s.perViewErrors, flags, criteria);
    return s;
}

Solution ownSolution(Views const& views, int flags, cv::TermCriteria criteria = SolveInput::criteria()) {
    Solution s;
    s.rms = solver::calibrateCamera(views.objectPoints, views.imagePoints, views.imageSize, s.K, s.distortion, s.rvecs,
                                    s.tvecs, s.stdIntrinsics, s.stdExtrinsics, s.perViewErrors, flags, criteria);
    return s;
}

// How far apart two cameras map the central 80 % of the image: each pixel is taken to its ray by
// the first camera and back to the image by the second and by the first, in pixels.
double distortionMapDifference(Solution const& a, Solution const& b, cv::Size imageSize) {
    std::vector<cv::Point2d> pixels;
    for (double y = 0.1 * imageSize.height; y <= 0.9 * imageSize.height; y += imageSize.height / 40.0)
        for (double x = 0.1 * imageSize.width; x <= 0.9 * imageSize.width; x += imageSize.width / 40.0)
            pixels.emplace_back(x, y);
    std::vector<cv::Point2d> rays;
    cv::undistortPoints(pixels, rays, a.K, a.distortion);
    std::vector<cv::Point3d> rays3;
    for (auto const& ray : rays) rays3.emplace_back(ray.x, ray.y, 1.0);
    std::vector<cv::Point2d> byA, byB;
    const cv::Vec3d zero(0, 0, 0);
    cv::projectPoints(rays3, zero, zero, a.K, a.distortion, byA);
    cv::projectPoints(rays3, zero, zero, b.K, b.distortion, byB);
    double worst = 0;
    for (size_t i = 0; i < byA.size(); ++i) worst = std::max(worst, cv::norm(byA[i] - byB[i]));
    return worst;
}

struct SolverCase {
    std::string name;
    int flags;
    size_t views;
    unsigned seed;
    double kRelative;  // fx, fy, cx, cy apart at most this share of the reference, or
    double kSigmas;    // at most this many of the reference's own standard deviations
    double rms;        // px
    double map;        // px, see distortionMapDifference
};

void PrintTo(SolverCase const& c, std::ostream* out) { *out << c.name; }

class CalibrationSolver : public ::testing::TestWithParam<SolverCase> {};

TEST_P(CalibrationSolver, GivesTheDenseSolversResults) {
    SolverCase const& c = GetParam();
    const Views views = randomViews(c.views, c.seed);
    const Solution reference = referenceSolution(views, c.flags);
    const Solution own = ownSolution(views, c.flags);

    // Same shapes and types of every output.
    for (auto const& [ownMat, referenceMat] :
         {std::pair{&own.K, &reference.K}, std::pair{&own.distortion, &reference.distortion},
          std::pair{&own.rvecs, &reference.rvecs}, std::pair{&own.tvecs, &reference.tvecs},
          std::pair{&own.stdIntrinsics, &reference.stdIntrinsics},
          std::pair{&own.stdExtrinsics, &reference.stdExtrinsics},
          std::pair{&own.perViewErrors, &reference.perViewErrors}}) {
        EXPECT_EQ(ownMat->size(), referenceMat->size());
        EXPECT_EQ(ownMat->type(), referenceMat->type());
    }

    EXPECT_NEAR(own.rms, reference.rms, c.rms);
    const cv::Point camera[] = {{0, 0}, {1, 1}, {2, 0}, {2, 1}};  // fx, fy, cx, cy
    for (int j = 0; j < 4; ++j) {
        double const ownValue = own.K.at<double>(camera[j]), referenceValue = reference.K.at<double>(camera[j]);
        double const sigma = reference.stdIntrinsics.at<double>(j);
        double const bound = c.kRelative > 0 ? c.kRelative * referenceValue : c.kSigmas * sigma;
        EXPECT_NEAR(ownValue, referenceValue, bound) << "intrinsic " << j << ", sigma " << sigma;
        EXPECT_NEAR(own.stdIntrinsics.at<double>(j), sigma, 0.05 * sigma) << "deviation of intrinsic " << j;
    }
    EXPECT_LT(distortionMapDifference(own, reference, views.imageSize), c.map);
    EXPECT_LT(cv::norm(own.perViewErrors, reference.perViewErrors, cv::NORM_INF), 1e-4);
}

// The classic model converges, so both solvers end at the same minimum. The rational and full
// models trade their distortion terms off almost freely and the dense solver stops where its cut
// of small singular values stalls it: single terms differ, the camera and its image map agree.
INSTANTIATE_TEST_SUITE_P(Models, CalibrationSolver,
                         ::testing::Values(SolverCase{"Classic10a", CLASSIC, 10, 1, 1e-6, 0, 1e-9, 1e-4},
                                           SolverCase{"Classic10b", CLASSIC, 10, 2, 1e-6, 0, 1e-9, 1e-4},
                                           SolverCase{"Classic20a", CLASSIC, 20, 3, 1e-6, 0, 1e-9, 1e-4},
                                           SolverCase{"Classic20b", CLASSIC, 20, 4, 1e-6, 0, 1e-9, 1e-4},
                                           SolverCase{"Classic40", CLASSIC, 40, 5, 1e-6, 0, 1e-9, 1e-4},
                                           SolverCase{"Rational10a", RATIONAL, 10, 1, 0, 0.2, 2e-5, 0.01},
                                           SolverCase{"Rational10b", RATIONAL, 10, 2, 0, 0.2, 2e-5, 0.01},
                                           SolverCase{"Rational20a", RATIONAL, 20, 3, 0, 0.2, 2e-5, 0.01},
                                           SolverCase{"Rational20b", RATIONAL, 20, 4, 0, 0.2, 2e-5, 0.01},
                                           SolverCase{"Rational40", RATIONAL, 40, 5, 0, 0.2, 2e-5, 0.01},
                                           SolverCase{"Full10", FULL, 10, 1, 0, 1, 2e-5, 0.5},
                                           SolverCase{"Full20", FULL, 20, 3, 0, 1, 2e-5, 0.5}),
                         [](auto const& info) { return info.param.name; });

// Views of the grid seen by both cameras of the rig, each camera's centres with 0.05 px of noise.
struct StereoViews {
    std::vector<std::vector<cv::Point3f>> objectPoints;
    std::vector<std::vector<cv::Point2f>> left, right;
    cv::Size imageSize;
    struct Intrinsics {
        cv::Mat leftK, leftDistortion, rightK, rightDistortion;  // each 1 x 14
    };
    // Rational single-camera results, and classic ones padded to 14 terms with a small k4: the
    // rational terms of the former trade off so freely that their first five alone are no model
    // of the camera.
    Intrinsics rational, classic;
    Intrinsics full;  // full-model results, thin prism and tilt terms included
};

std::vector<cv::Point2d> noisy(std::vector<cv::Point2d> centres, cv::RNG& noise) {
    for (auto& centre : centres) centre += cv::Point2d(noise.gaussian(0.05), noise.gaussian(0.05));
    return centres;
}

// Built once per view count and seed: each camera is first calibrated alone with the rational
// model, as the calibrator's stereo solve expects.
StereoViews const& stereoViews(size_t count, unsigned seed) {
    static std::map<std::pair<size_t, unsigned>, StereoViews> built;
    auto [entry, added] = built.try_emplace({count, seed});
    StereoViews& views = entry->second;
    if (!added) return views;

    const testsupport::StereoRig rig;
    const std::vector<cv::Point3d> object = rig.left().objectPoints();
    cv::RNG noise(seed);
    std::vector<std::vector<cv::Point3d>> objectPoints;
    std::vector<std::vector<cv::Point2d>> left, right;
    for (auto const& pose : rig.sharedPoses(count, seed)) {
        objectPoints.push_back(object);
        left.push_back(noisy(rig.left().projectedCentres(pose), noise));
        right.push_back(noisy(rig.right().projectedCentres(rig.rightPose(pose)), noise));
    }
    const SolveInput input(objectPoints, left, &right);
    views.objectPoints = input.objectPoints;
    views.left = input.imagePointsLeft;
    views.right = input.imagePointsRight;
    views.imageSize = rig.left().camera().imageSize;
    for (auto [flags, intrinsics] :
         {std::pair{RATIONAL, &views.rational}, std::pair{CLASSIC, &views.classic}, std::pair{FULL, &views.full}}) {
        for (auto [points, K, distortion] :
             {std::tuple{&views.left, &intrinsics->leftK, &intrinsics->leftDistortion},
              std::tuple{&views.right, &intrinsics->rightK, &intrinsics->rightDistortion}}) {
            cv::Mat rvecs, tvecs, stdIntrinsics, stdExtrinsics, perViewErrors, solved;
            solver::calibrateCamera(views.objectPoints, *points, views.imageSize, *K, solved, rvecs, tvecs,
                                    stdIntrinsics, stdExtrinsics, perViewErrors, flags, SolveInput::criteria());
            *distortion = cv::Mat::zeros(1, 14, CV_64F);
            solved.copyTo(distortion->colRange(0, solved.cols));
            if (flags == CLASSIC) distortion->at<double>(5) = 0.02;  // k4, for the classic flags to ignore
        }
    }
    return views;
}

struct StereoSolution {
    cv::Mat R, T, E, F, perViewErrors, leftDistortion, rightDistortion;
    double rms = 0;
};

StereoSolution referenceStereo(StereoViews::Intrinsics const& intrinsics, StereoViews const& views, int flags) {
    StereoSolution s;
    cv::Mat leftK = intrinsics.leftK.clone(), rightK = intrinsics.rightK.clone();
    s.leftDistortion = intrinsics.leftDistortion.clone();
    s.rightDistortion = intrinsics.rightDistortion.clone();
    s.rms = cv::stereoCalibrate(views.objectPoints, views.left, views.right, leftK, s.leftDistortion, rightK,
                                s.rightDistortion, views.imageSize, s.R, s.T, s.E, s.F, s.perViewErrors, flags,
                                SolveInput::criteria());
    return s;
}

StereoSolution ownStereo(StereoViews::Intrinsics const& intrinsics, StereoViews const& views, int flags) {
    StereoSolution s;
    cv::Mat leftK = intrinsics.leftK.clone(), rightK = intrinsics.rightK.clone();
    s.leftDistortion = intrinsics.leftDistortion.clone();
    s.rightDistortion = intrinsics.rightDistortion.clone();
    s.rms = solver::stereoCalibrate(views.objectPoints, views.left, views.right, leftK, s.leftDistortion, rightK,
                                    s.rightDistortion, views.imageSize, s.R, s.T, s.E, s.F, flags,
                                    SolveInput::criteria(), &s.perViewErrors);
    return s;
}

struct StereoCase {
    std::string name;
    int flags;
    size_t views;
    unsigned seed;
    bool fullIntrinsics = false;  // else rational ones, classic ones for the classic flags
};

void PrintTo(StereoCase const& c, std::ostream* out) { *out << c.name; }

class StereoSolver : public ::testing::TestWithParam<StereoCase> {};

TEST_P(StereoSolver, GivesTheDenseSolversResults) {
    StereoCase const& c = GetParam();
    StereoViews const& views = stereoViews(c.views, c.seed);
    StereoViews::Intrinsics const& intrinsics = c.fullIntrinsics                     ? views.full
                                                : c.flags == cv::CALIB_FIX_INTRINSIC ? views.classic
                                                                                     : views.rational;
    const StereoSolution reference = referenceStereo(intrinsics, views, c.flags);
    const StereoSolution own = ownStereo(intrinsics, views, c.flags);

    for (auto const& [ownMat, referenceMat] :
         {std::pair{&own.R, &reference.R}, std::pair{&own.T, &reference.T}, std::pair{&own.E, &reference.E},
          std::pair{&own.F, &reference.F}, std::pair{&own.perViewErrors, &reference.perViewErrors},
          std::pair{&own.leftDistortion, &reference.leftDistortion},
          std::pair{&own.rightDistortion, &reference.rightDistortion}}) {
        ASSERT_EQ(ownMat->size(), referenceMat->size());
        ASSERT_EQ(ownMat->type(), referenceMat->type());
    }

    cv::Mat difference;
    cv::Rodrigues(cv::Mat(own.R * reference.R.t()), difference);
    EXPECT_LT(cv::norm(difference) * 180 / CV_PI, 1e-4);
    EXPECT_LT(cv::norm(own.T, reference.T) / cv::norm(reference.T), 1e-6);
    EXPECT_NEAR(own.rms, reference.rms, 1e-6);
    EXPECT_LT(cv::norm(own.E, reference.E, cv::NORM_INF) / cv::norm(reference.E, cv::NORM_INF), 1e-5);
    EXPECT_LT(cv::norm(own.F, reference.F, cv::NORM_INF) / cv::norm(reference.F, cv::NORM_INF), 1e-5);
    EXPECT_LT(cv::norm(own.perViewErrors, reference.perViewErrors, cv::NORM_INF), 1e-4);
}

// The classic flags use only the first five distortion terms; they get classic results.
INSTANTIATE_TEST_SUITE_P(Models, StereoSolver,
                         ::testing::Values(StereoCase{"Classic10", cv::CALIB_FIX_INTRINSIC, 10, 1},
                                           StereoCase{"Classic20", cv::CALIB_FIX_INTRINSIC, 20, 2},
                                           StereoCase{"Classic40", cv::CALIB_FIX_INTRINSIC, 40, 3},
                                           StereoCase{"Rational10", cv::CALIB_FIX_INTRINSIC | RATIONAL, 10, 1},
                                           StereoCase{"Rational20", cv::CALIB_FIX_INTRINSIC | RATIONAL, 20, 2},
                                           StereoCase{"Rational40", cv::CALIB_FIX_INTRINSIC | RATIONAL, 40, 3},
                                           StereoCase{"Full10", cv::CALIB_FIX_INTRINSIC | FULL, 10, 4},
                                           StereoCase{"Full20", cv::CALIB_FIX_INTRINSIC | FULL, 20, 2},
                                           StereoCase{"Full40", cv::CALIB_FIX_INTRINSIC | FULL, 40, 3},
                                           StereoCase{"FullIntrinsics20", cv::CALIB_FIX_INTRINSIC | FULL, 20, 2, true}),
                         [](auto const& info) { return info.param.name; });

// Stopped after a few accepted steps, both solvers stand at the same point: the same damping, the
// same acceptance of trial points and the same count of iterations. Solves without an iteration
// count stop after 30.
TEST(CalibrationSolver, StopsAfterTheSameSteps) {
    const Views views = randomViews(10, 2);
    for (int const flags : {CLASSIC, RATIONAL}) {
        for (const cv::TermCriteria criteria :
             {cv::TermCriteria(cv::TermCriteria::COUNT, 1, 0), cv::TermCriteria(cv::TermCriteria::COUNT, 2, 0),
              cv::TermCriteria(cv::TermCriteria::COUNT, 4, 0), cv::TermCriteria(cv::TermCriteria::EPS, 0, 1e-3)}) {
            const Solution reference = referenceSolution(views, flags, criteria);
            const Solution own = ownSolution(views, flags, criteria);
            EXPECT_NEAR(own.rms, reference.rms, 1e-6 * reference.rms) << flags << " " << criteria.maxCount;
            EXPECT_LT(cv::norm(own.K, reference.K, cv::NORM_INF), 1e-5 * reference.K.at<double>(0, 0))
                << flags << " " << criteria.maxCount;
        }
    }
}

// The calibrator's solve is the own solver: on rendered and detected snapshots it gives the dense
// solver's results for each model.
TEST(CalibratorSolve, GivesTheDenseSolversResultsOnDetectedSnapshots) {
    testsupport::ScopedLogLevel const errorsOnly(Log::LEVEL_ERROR);
    auto calibrator = testsupport::webcamCalibrator(12);
    const std::vector<std::vector<cv::Point3d>> objectPoints(12, CalibratorTestPeer::objectTemplate(*calibrator));
    const SolveInput input(objectPoints, CalibratorTestPeer::imagePointsLeft(*calibrator), nullptr);
    const Views views{input.objectPoints, input.imagePointsLeft, cv::Size(640, 480)};
    for (auto [model, flags] :
         {std::pair{Calibrator::MODEL_CLASSIC, CLASSIC}, std::pair{Calibrator::MODEL_RATIONAL, RATIONAL}}) {
        const Solution reference = referenceSolution(views, flags);
        float const rms = calibrator->ComputeCalibration(model);
        EXPECT_NEAR(rms, reference.rms, 2e-5) << model;
        const cv::Mat K = calibrator->GetK();
        const cv::Point camera[] = {{0, 0}, {1, 1}, {2, 0}, {2, 1}};  // fx, fy, cx, cy
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(K.at<double>(camera[j]), reference.K.at<double>(camera[j]),
                        0.2 * reference.stdIntrinsics.at<double>(j))
                << model;
        EXPECT_LT(cv::norm(CalibratorTestPeer::perViewErrors(*calibrator), reference.perViewErrors, cv::NORM_INF),
                  1e-4);
        EXPECT_LT(cv::norm(CalibratorTestPeer::tvecs(*calibrator), reference.tvecs, cv::NORM_INF), 1e-3);
    }
}

// Input the dense solver refuses is refused the same way: the same error code, and the same
// message where the dense solver words one.
struct BadInputCase {
    std::string name;
    std::function<void(Views&)> spoil;
    bool sameMessage;
};

class CalibrationSolverRefusal : public ::testing::TestWithParam<BadInputCase> {};

cv::Exception errorOf(std::function<void()> const& call) {
    try {
        call();
    } catch (cv::Exception const& e) {
        return e;
    }
    return cv::Exception(0, "no error", "", "", 0);
}

TEST_P(CalibrationSolverRefusal, FailsLikeTheDenseSolver) {
    Views views = randomViews(6, 1);
    GetParam().spoil(views);
    const cv::Exception reference = errorOf([&] { referenceSolution(views, RATIONAL); });
    const cv::Exception own = errorOf([&] { ownSolution(views, RATIONAL); });
    ASSERT_NE(reference.code, 0) << "the dense solver accepted the input";
    EXPECT_EQ(own.code, reference.code) << own.what() << " / " << reference.what();
    if (GetParam().sameMessage) {
        EXPECT_EQ(own.err, reference.err);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, CalibrationSolverRefusal,
    ::testing::Values(
        BadInputCase{"ThreePointsInAView",
                     [](Views& v) {
                         v.objectPoints[2].resize(3);
                         v.imagePoints[2].resize(3);
                     },
                     true},
        BadInputCase{"TargetNotPlanar", [](Views& v) { v.objectPoints[1][5].z = 0.01f; }, true},
        BadInputCase{"EmptyImageSize", [](Views& v) { v.imageSize = cv::Size(0, 480); }, true},
        BadInputCase{"FewerImagePointsThanObjectPoints", [](Views& v) { v.imagePoints[3].pop_back(); }, false},
        BadInputCase{"MoreViewsOfImagePoints", [](Views& v) { v.imagePoints.push_back(v.imagePoints[0]); }, false},
        BadInputCase{"EmptyView",
                     [](Views& v) {
                         v.objectPoints[0].clear();
                         v.imagePoints[0].clear();
                     },
                     true},
        BadInputCase{"NoViews",
                     [](Views& v) {
                         v.objectPoints.clear();
                         v.imagePoints.clear();
                     },
                     false}),
    [](auto const& info) { return info.param.name; });

TEST(CalibrationSolverRefusal, FlagsBeyondTheThreeModelsAreRefused) {
    const Views views = randomViews(6, 1);
    for (int flags : std::initializer_list<int>{cv::CALIB_FIX_K1, cv::CALIB_RATIONAL_MODEL | cv::CALIB_FIX_ASPECT_RATIO,
                                                cv::CALIB_THIN_PRISM_MODEL, cv::CALIB_USE_INTRINSIC_GUESS})
        EXPECT_THROW(ownSolution(views, flags), cv::Exception) << flags;
}

TEST(StereoSolverRefusal, ThreePointsInAViewFailLikeTheDenseSolver) {
    StereoViews views = stereoViews(10, 1);
    views.objectPoints[4].resize(3);
    views.left[4].resize(3);
    views.right[4].resize(3);
    EXPECT_THROW(referenceStereo(views.rational, views, cv::CALIB_FIX_INTRINSIC), cv::Exception);
    EXPECT_THROW(ownStereo(views.rational, views, cv::CALIB_FIX_INTRINSIC), cv::Exception);
    EXPECT_THROW(ownStereo(views.rational, stereoViews(10, 1), cv::CALIB_FIX_INTRINSIC | cv::CALIB_FIX_K1),
                 cv::Exception);
}

}  // namespace
