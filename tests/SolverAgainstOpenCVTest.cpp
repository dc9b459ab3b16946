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
#include "solver/ArrowLevMarq.h"
#include "solver/CameraSolver.h"
#include "solver/DenseLevMarq.h"
#include "solver/StereoSolver.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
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

// The grid at the poses, its centres projected through the rendering camera with 0.05 px of
// noise (seeded), as a detector would find them, in double.
std::vector<std::vector<cv::Point2d>> noisyCentres(TargetRenderer const& renderer,
                                                   std::vector<testsupport::Pose> const& poses, unsigned seed) {
    cv::RNG noise(seed);
    std::vector<std::vector<cv::Point2d>> imagePoints;
    for (auto const& pose : poses) {
        std::vector<cv::Point2d> centres = renderer.projectedCentres(pose);
        for (auto& centre : centres) centre += cv::Point2d(noise.gaussian(0.05), noise.gaussian(0.05));
        imagePoints.push_back(centres);
    }
    return imagePoints;
}

Views viewsAt(TargetRenderer const& renderer, std::vector<testsupport::Pose> const& poses, unsigned seed) {
    const std::vector<std::vector<cv::Point3d>> objectPoints(poses.size(), renderer.objectPoints());
    const SolveInput input(objectPoints, noisyCentres(renderer, poses, seed), nullptr);
    return {input.objectPoints, input.imagePointsLeft, renderer.camera().imageSize};
}

// The grid at `count` random poses of the webcam (tilts up to 35 degrees).
Views randomViews(size_t count, unsigned seed) {
    const TargetRenderer renderer(testsupport::typicalWebcam());
    return viewsAt(renderer, testsupport::randomPoses(renderer.camera(), renderer.layout(), count, seed), seed);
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

namespace {

const cv::Point CAMERA_ENTRIES[] = {{0, 0}, {1, 1}, {2, 0}, {2, 1}};  // fx, fy, cx, cy

int freeIntrinsics(int flags) { return flags == CLASSIC ? 9 : flags == RATIONAL ? 12 : 18; }

// Deviations as the dense solver gives them: NaN where its are NaN, never exactly 0 for a free
// parameter, 0 for a fixed one, and otherwise within `relative` of its own.
void expectDenseSolversDeviations(cv::Mat const& own, cv::Mat const& reference, int flags, double relative) {
    ASSERT_EQ(own.size(), reference.size());
    for (int j = 0; j < reference.rows; ++j) {
        double const ownValue = own.at<double>(j), referenceValue = reference.at<double>(j);
        if (j >= freeIntrinsics(flags)) {
            EXPECT_EQ(ownValue, 0) << "fixed intrinsic " << j;
        } else if (std::isnan(referenceValue)) {
            EXPECT_TRUE(std::isnan(ownValue)) << "intrinsic " << j << ": " << ownValue;
        } else {
            EXPECT_NE(ownValue, 0) << "free intrinsic " << j;
            EXPECT_NEAR(ownValue, referenceValue, relative * referenceValue) << "deviation of intrinsic " << j;
        }
    }
}

// The calibrator at its minimum of snapshots: random tilted views (up to 35 degrees, 0.05 px of
// noise) added as points, solved by the calibrator and by cv::calibrateCamera with the flags of
// the calibrator's model. The seeds include every one on which the per-view elimination alone
// ended elsewhere (rational 5 views: 7, 13; 6 views: 11, 13, 16).
struct LowEndCase {
    std::string name;
    int model;  // Calibrator::MODEL_*
    int flags;
    size_t views;
    std::vector<unsigned> seeds;
};

void PrintTo(LowEndCase const& c, std::ostream* out) { *out << c.name; }

class CalibratorLowEnd : public ::testing::TestWithParam<LowEndCase> {};

TEST_P(CalibratorLowEnd, GivesTheDenseSolversResultOnEverySeed) {
    LowEndCase const& c = GetParam();
    Log::LOG_LEVEL = 1;
    const TargetRenderer renderer(testsupport::typicalWebcam());
    testsupport::SheetLayout const& layout = renderer.layout();
    for (unsigned const seed : c.seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Calibrator calibrator(layout.patternSize, static_cast<float>(layout.hdist), Calibrator::MONOCULAR, 640, 480);
        auto const poses = testsupport::randomPoses(renderer.camera(), layout, c.views, seed);
        for (auto const& centres : noisyCentres(renderer, poses, seed)) calibrator.AddPoints(centres);
        ASSERT_EQ(CalibratorTestPeer::imagePointsLeft(calibrator).size(), c.views);
        const std::vector<std::vector<cv::Point3d>> objectPoints(c.views,
                                                                 CalibratorTestPeer::objectTemplate(calibrator));
        const SolveInput input(objectPoints, CalibratorTestPeer::imagePointsLeft(calibrator), nullptr);
        const Solution reference =
            referenceSolution({input.objectPoints, input.imagePointsLeft, cv::Size(640, 480)}, c.flags);

        float const rms = calibrator.ComputeCalibration(c.model);
        EXPECT_NEAR(rms, reference.rms, 2e-5);
        const cv::Mat K = calibrator.GetK();
        for (int j = 0; j < 4; ++j) {
            // Where the dense solver's deviation is NaN it gives no scale: then its value itself.
            double const referenceValue = reference.K.at<double>(CAMERA_ENTRIES[j]);
            double const sigma = reference.stdIntrinsics.at<double>(j);
            EXPECT_NEAR(K.at<double>(CAMERA_ENTRIES[j]), referenceValue,
                        std::isnan(sigma) ? 1e-9 * referenceValue : 0.2 * sigma)
                << "intrinsic " << j;
        }
        expectDenseSolversDeviations(CalibratorTestPeer::stdDeviationsIntrinsics(calibrator), reference.stdIntrinsics,
                                     c.flags, 0.05);
    }
    Log::LOG_LEVEL = 4;
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, CalibratorLowEnd,
    ::testing::Values(LowEndCase{"Rational5", Calibrator::MODEL_RATIONAL, RATIONAL, 5, {1, 2, 7, 13}},
                      LowEndCase{"Rational6", Calibrator::MODEL_RATIONAL, RATIONAL, 6, {1, 11, 13, 16}},
                      LowEndCase{"Classic5", Calibrator::MODEL_CLASSIC, CLASSIC, 5, {1, 2, 3, 4, 5, 6}},
                      LowEndCase{"Classic6", Calibrator::MODEL_CLASSIC, CLASSIC, 6, {1, 2, 3, 4, 5, 6}},
                      LowEndCase{"Full5", Calibrator::MODEL_FULL, FULL, 5, {1, 2}},
                      LowEndCase{"Full6", Calibrator::MODEL_FULL, FULL, 6, {1, 2}}),
    [](auto const& info) { return info.param.name; });

// The same views with every image coordinate one float step up, or down.
Views nudged(Views views, float towards) {
    for (auto& view : views.imagePoints)
        for (auto& point : view) point = {std::nextafter(point.x, towards), std::nextafter(point.y, towards)};
    return views;
}

// Cases where the dense solver's cut drops directions of the classic model. Its own result moves
// when the input moves by one float step; the own solver stays within that spread.
struct SpreadCase {
    std::string name;
    std::function<Views()> views;
};

void PrintTo(SpreadCase const& c, std::ostream* out) { *out << c.name; }

class CalibrationSolverSpread : public ::testing::TestWithParam<SpreadCase> {};

TEST_P(CalibrationSolverSpread, StaysWithinTheDenseSolversOwnSpread) {
    const Views views = GetParam().views();
    const Solution reference = referenceSolution(views, CLASSIC);
    const Solution up = referenceSolution(nudged(views, INFINITY), CLASSIC);
    const Solution down = referenceSolution(nudged(views, -INFINITY), CLASSIC);
    const Solution own = ownSolution(views, CLASSIC);

    auto spread = [&](auto const& value) {
        return std::max(std::abs(value(up) - value(reference)), std::abs(value(down) - value(reference)));
    };
    auto const rmsOf = [](Solution const& s) { return s.rms; };
    EXPECT_LE(std::abs(own.rms - reference.rms), spread(rmsOf) + 1e-12);
    for (int j = 0; j < 4; ++j) {
        auto const entry = [j](Solution const& s) { return s.K.at<double>(CAMERA_ENTRIES[j]); };
        EXPECT_LE(std::abs(entry(own) - entry(reference)), spread(entry) + 1e-9 * entry(reference))
            << "intrinsic " << j << ", spread " << spread(entry);
    }
    expectDenseSolversDeviations(own.stdIntrinsics, reference.stdIntrinsics, CLASSIC, 0.05);
}

// 6000 px of focal length on 1920 x 1080: the focal length and the distances trade off.
Views longFocalViews() {
    testsupport::Camera camera = testsupport::typicalWebcam();
    camera.imageSize = cv::Size(1920, 1080);
    camera.K = cv::Matx33d(6000, 0, 959.5, 0, 6000, 539.5, 0, 0, 1);
    const TargetRenderer renderer(camera);
    return viewsAt(renderer, testsupport::randomPoses(camera, renderer.layout(), 8, 3), 3);
}

// Five views square to the camera, apart only in place and roll: the focal length is weakly
// determined.
Views frontoParallelViews() {
    const TargetRenderer renderer(testsupport::typicalWebcam());
    std::vector<testsupport::Pose> poses;
    for (auto [x, y, roll] :
         {std::tuple{320.0, 240.0, 0.0}, std::tuple{230.0, 170.0, 30.0}, std::tuple{410.0, 310.0, -45.0},
          std::tuple{230.0, 310.0, 90.0}, std::tuple{410.0, 170.0, 10.0}}) {
        poses.push_back(testsupport::poseAt(renderer.camera(), renderer.layout(), {x, y}, 0.7, 0, 0, roll));
        EXPECT_TRUE(renderer.gridInside(poses.back()));
    }
    return viewsAt(renderer, poses, 5);
}

INSTANTIATE_TEST_SUITE_P(Cut, CalibrationSolverSpread,
                         ::testing::Values(SpreadCase{"LongFocalLength", longFocalViews},
                                           SpreadCase{"FrontoParallel", frontoParallelViews}),
                         [](auto const& info) { return info.param.name; });

constexpr unsigned NAN_DEVIATION_SEED = 13;

// A rational solve of six views where the dense solver's covariance has NaN deviations
// (its pseudo-inverse has negative diagonal entries there): the own solver says NaN too.
TEST(CalibrationSolverDeviations, AreNanWhereTheDenseSolversAre) {
    const Views views = randomViews(6, NAN_DEVIATION_SEED);
    const Solution reference = referenceSolution(views, RATIONAL);
    const cv::Mat nan = reference.stdIntrinsics != reference.stdIntrinsics;
    ASSERT_GT(cv::countNonZero(nan), 0) << "no NaN deviation in the reference";
    expectDenseSolversDeviations(ownSolution(views, RATIONAL).stdIntrinsics, reference.stdIntrinsics, RATIONAL, 1e-9);
}

// Empty views of a stereo solve fail with the dense solver's error codes: an empty view of the
// second camera fails its point count comparison (StsError), the others their emptiness checks.
struct StereoBadInputCase {
    std::string name;
    std::function<void(StereoViews&)> spoil;
};

void PrintTo(StereoBadInputCase const& c, std::ostream* out) { *out << c.name; }

class StereoSolverRefusal : public ::testing::TestWithParam<StereoBadInputCase> {};

TEST_P(StereoSolverRefusal, FailsWithTheDenseSolversCode) {
    StereoViews views = stereoViews(10, 1);
    GetParam().spoil(views);
    const cv::Exception reference =
        errorOf([&] { referenceStereo(views.rational, views, cv::CALIB_FIX_INTRINSIC | RATIONAL); });
    const cv::Exception own = errorOf([&] { ownStereo(views.rational, views, cv::CALIB_FIX_INTRINSIC | RATIONAL); });
    ASSERT_NE(reference.code, 0) << "the dense solver accepted the input";
    EXPECT_EQ(own.code, reference.code) << own.what() << " / " << reference.what();
}

INSTANTIATE_TEST_SUITE_P(
    EmptyViews, StereoSolverRefusal,
    ::testing::Values(StereoBadInputCase{"SecondCamera", [](StereoViews& v) { v.right[3].clear(); }},
                      StereoBadInputCase{"FirstCamera", [](StereoViews& v) { v.left[3].clear(); }},
                      StereoBadInputCase{"Target", [](StereoViews& v) { v.objectPoints[3].clear(); }}),
    [](auto const& info) { return info.param.name; });

// The distortion comes back in the orientation the caller's matrix has, with the model's number
// of terms, as from the dense solvers.
TEST(CalibrationSolver, GivesTheDistortionInTheShapeGiven) {
    const Views views = randomViews(6, 1);
    for (auto [flags, given] :
         {std::pair{CLASSIC, cv::Size(1, 5)}, std::pair{CLASSIC, cv::Size(5, 1)}, std::pair{CLASSIC, cv::Size(1, 14)},
          std::pair{CLASSIC, cv::Size(0, 0)}, std::pair{RATIONAL, cv::Size(1, 14)}}) {
        cv::Mat reference = cv::Mat::zeros(given, CV_64F), own = cv::Mat::zeros(given, CV_64F);
        cv::Mat K, rvecs, tvecs, stdIntrinsics, stdExtrinsics, perViewErrors;
        cv::calibrateCamera(views.objectPoints, views.imagePoints, views.imageSize, K, reference, rvecs, tvecs,
                            stdIntrinsics, stdExtrinsics, perViewErrors, flags, SolveInput::criteria());
        solver::calibrateCamera(views.objectPoints, views.imagePoints, views.imageSize, K, own, rvecs, tvecs,
                                stdIntrinsics, stdExtrinsics, perViewErrors, flags, SolveInput::criteria());
        EXPECT_EQ(own.size(), reference.size()) << flags << " " << given;
    }
}

TEST(StereoSolver, GivesTheDistortionInTheShapeGiven) {
    StereoViews const& views = stereoViews(10, 1);
    int const classic = cv::CALIB_FIX_INTRINSIC, rational = cv::CALIB_FIX_INTRINSIC | RATIONAL;
    for (auto [flags, given] : {std::pair{classic, cv::Size(1, 5)}, std::pair{classic, cv::Size(14, 1)},
                                std::pair{rational, cv::Size(1, 14)}}) {
        StereoViews::Intrinsics intrinsics = views.rational;
        for (cv::Mat* distortion : {&intrinsics.leftDistortion, &intrinsics.rightDistortion}) {
            cv::Mat shaped = distortion->colRange(0, static_cast<int>(given.area())).clone();
            *distortion = shaped.reshape(1, given.height);
        }
        const StereoSolution reference = referenceStereo(intrinsics, views, flags);
        const StereoSolution own = ownStereo(intrinsics, views, flags);
        EXPECT_EQ(own.leftDistortion.size(), reference.leftDistortion.size()) << flags << " " << given;
        EXPECT_EQ(own.rightDistortion.size(), reference.rightDistortion.size()) << flags << " " << given;
        EXPECT_EQ(own.leftDistortion.type(), reference.leftDistortion.type());
    }
}

// A one-parameter problem whose residual x - 10 cannot be evaluated from x = 5 on (a projection
// that breaks down): the first undamped step from 0 lands there. That trial point is rejected
// like one that raised the error, and the damped steps approach the edge from below.
struct EdgeProblem {
    static double residual(double x) { return x < 5 ? x - 10 : std::numeric_limits<double>::quiet_NaN(); }
};

TEST(LevMarq, RejectsATrialPointWithoutAFiniteError) {
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, DBL_EPSILON);
    solver::SolveStatistics arrowStatistics, denseStatistics;

    std::vector<double> arrow{0.0};
    const solver::ArrowLevMarq arrowLevMarq(1, 1, 0, criteria);
    double const arrowError = arrowLevMarq.run(
        arrow,
        [](std::vector<double> const& p, solver::ArrowSystem* system) {
            double const r = EdgeProblem::residual(p[0]);
            if (system != nullptr) {
                system->globalBlock(0, 0) += 1;
                system->globalGradient(0) += r;
            }
            return r * r;
        },
        arrowStatistics);

    std::vector<double> dense{0.0};
    const solver::DenseLevMarq denseLevMarq({1}, criteria);
    double const denseError = denseLevMarq.run(
        dense,
        [](std::vector<double> const& p, cv::Mat* JtJ, cv::Mat* JtErr) {
            double const r = EdgeProblem::residual(p[0]);
            if (JtJ != nullptr) {
                JtJ->at<double>(0, 0) += 1;
                JtErr->at<double>(0) += r;
            }
            return r * r;
        },
        denseStatistics);

    for (auto [x, error] : {std::pair{arrow[0], arrowError}, std::pair{dense[0], denseError}}) {
        EXPECT_TRUE(std::isfinite(error));
        EXPECT_GT(x, 4.9);
        EXPECT_LT(x, 5);
        EXPECT_LT(error, 100);  // the start's
    }
    EXPECT_GT(arrowStatistics.rejections, 0);
    EXPECT_EQ(denseStatistics.rejections, arrowStatistics.rejections);
}

}  // namespace
