// The own solver with its per-view work shared out among threads: the views are summed in their
// order, so the results are the same, bit for bit, for every thread count.
#include "StereoRig.h"
#include "TargetRenderer.h"
#include "engine/SolveInput.h"
#include "solver/CameraSolver.h"
#include "solver/StereoSolver.h"
#include "solver/ViewWorkers.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <vector>

namespace {

// Adds Gaussian noise with a standard deviation of 0.05 px to both coordinates. The points come by
// value, so the caller's list stays as it is, but the generator comes by reference and moves on,
// so successive views get different errors.
std::vector<cv::Point2d> noisy(std::vector<cv::Point2d> centres, cv::RNG& noise) {
    for (auto& centre : centres) centre += cv::Point2d(noise.gaussian(0.05), noise.gaussian(0.05));
    return centres;
}

// Restores the default thread count however the test ends.
struct ThreadCountGuard {
    // The count is set through a static call, so the last value tried, 4 in both tests, would
    // otherwise stay in force for later tests in the same process.
    ~ThreadCountGuard() { solver::ViewWorkers::setThreadCount(0); }
};

TEST(SolverThreads, SingleCameraResultsDoNotDependOnTheThreadCount) {
    const testsupport::TargetRenderer renderer(testsupport::typicalWebcam());
    cv::RNG noise(4);
    std::vector<std::vector<cv::Point3d>> objectPoints;
    std::vector<std::vector<cv::Point2d>> imagePoints;
    for (auto const& pose : testsupport::randomPoses(renderer.camera(), renderer.layout(), 12, 4)) {
        objectPoints.push_back(renderer.objectPoints());
        imagePoints.push_back(noisy(renderer.projectedCentres(pose), noise));
    }
    // Built once, outside the loops, so that each run solves the very same points; the null
    // pointer stands for the absent right view.
    const SolveInput input(objectPoints, imagePoints, nullptr);
    const ThreadCountGuard guard;
    for (int flags : {0, static_cast<int>(cv::CALIB_RATIONAL_MODEL)}) {
        cv::Mat first[7];
        double firstRms = 0;
        // One thread must come first, since its run supplies the reference for the others.
        for (int threads : {1, 2, 3, 4}) {
            solver::ViewWorkers::setThreadCount(threads);
            // Declared afresh for each run: copying a cv::Mat shares its buffer, so a reused array
            // could let a later solve overwrite the reference and be compared with itself.
            cv::Mat out[7];
            double const rms =
                solver::calibrateCamera(input.objectPoints, input.imagePointsLeft, {640, 480}, out[0], out[1], out[2],
                                        out[3], out[4], out[5], out[6], flags, SolveInput::criteria());
            if (threads == 1) {
                firstRms = rms;
                for (int k = 0; k < 7; ++k) first[k] = out[k];
                continue;
            }
            EXPECT_EQ(rms, firstRms) << flags << " " << threads;
            // NORM_INF is the largest absolute difference between elements, so 0.0 leaves no
            // tolerance for rounding.
            for (int k = 0; k < 7; ++k) EXPECT_EQ(cv::norm(out[k], first[k], cv::NORM_INF), 0.0) << k << " " << threads;
        }
    }
}

TEST(SolverThreads, StereoResultsDoNotDependOnTheThreadCount) {
    const testsupport::StereoRig rig;
    cv::RNG noise(5);
    std::vector<std::vector<cv::Point3d>> objectPoints;
    std::vector<std::vector<cv::Point2d>> left, right;
    for (auto const& pose : rig.sharedPoses(12, 5)) {
        objectPoints.push_back(rig.left().objectPoints());
        left.push_back(noisy(rig.left().projectedCentres(pose), noise));
        // The shared pose is converted for the right camera before projection, and its noise
        // continues the left view's random sequence, so the two views' errors differ.
        right.push_back(noisy(rig.right().projectedCentres(rig.rightPose(pose)), noise));
    }
    const SolveInput input(objectPoints, left, &right);
    const ThreadCountGuard guard;
    cv::Mat firstR, firstT;
    double firstRms = 0;
    for (int threads : {1, 2, 4}) {
        solver::ViewWorkers::setThreadCount(threads);
        cv::Mat K1(rig.left().camera().K), K2(rig.right().camera().K);
        // The clones keep the rig's coefficients apart from whatever a solve writes, so each run
        // starts from the same values.
        cv::Mat d1 = rig.left().camera().distCoeffs.clone(), d2 = rig.right().camera().distCoeffs.clone();
        cv::Mat R, T, E, F;
        double const rms =
            solver::stereoCalibrate(input.objectPoints, input.imagePointsLeft, input.imagePointsRight, K1, d1, K2, d2,
                                    {640, 480}, R, T, E, F, cv::CALIB_FIX_INTRINSIC, SolveInput::criteria());
        if (threads == 1) {
            firstRms = rms;
            // Only the headers are copied; the shared buffers outlive this pass because firstR and
            // firstT still refer to them.
            firstR = R;
            firstT = T;
            continue;
        }
        EXPECT_EQ(rms, firstRms) << threads;
        EXPECT_EQ(cv::norm(R, firstR, cv::NORM_INF), 0.0) << threads;
        EXPECT_EQ(cv::norm(T, firstT, cv::NORM_INF), 0.0) << threads;
    }
}

}  // namespace
