// The single-camera and stereo solves: ComputeCalibration and ComputeCalibrationStereo, which run
// the project's own solver, against the bare cv::calibrateCamera and cv::stereoCalibrate they
// replace, on the same snapshots; and where the own solver's time goes.
//
// Snapshots are rendered webcam frames of random poses, detected and added once per snapshot count
// before the first timed loop that needs them; every iteration solves the same filled calibrator again.
// Run with --benchmark_enable_random_interleaving=true so that a change of load on a shared machine
// falls on both sides of the comparison.
#include "AsymmetricGrid.h"
#include "Calibrator.h"
#include "CalibratorTestPeer.h"
#include "JSON.h"
#include "Log.h"
#include "SampleFrames.h"
#include "SampleSnapshots.h"
#include "StereoRig.h"
#include "engine/SolveInput.h"
#include "solver/CameraSolver.h"
#include "solver/ViewWorkers.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <map>
#include <memory>
#include <string>

namespace {

// The grid search misses about one random pose in twenty (small and strongly tilted grids); every
// count takes the first poses of this seed that the detector finds, so a count's snapshots start
// with those of every smaller count.
constexpr unsigned POSE_SEED = 6;

int flagsOf(int model) {
    switch (model) {
        case Calibrator::MODEL_RATIONAL: return cv::CALIB_RATIONAL_MODEL;
        case Calibrator::MODEL_FULL:
            return cv::CALIB_RATIONAL_MODEL | cv::CALIB_THIN_PRISM_MODEL | cv::CALIB_TILTED_MODEL;
        default: return 0;
    }
}

// A calibrator filled with `count` snapshots and the same points as the float lists the solver takes.
struct SolveSetup {
    std::unique_ptr<Calibrator> calibrator;
    std::vector<std::vector<cv::Point3f>> objectPoints;
    std::vector<std::vector<cv::Point2f>> imagePoints;
    cv::Size imageSize;
    std::string error;  // empty when every snapshot was added
};

std::unique_ptr<SolveSetup> makeSolveSetup(size_t count) {
    testsupport::TargetRenderer const& renderer = testsupport::webcamRenderer();
    testsupport::SheetLayout const& layout = renderer.layout();
    auto setup = std::make_unique<SolveSetup>();
    setup->imageSize = renderer.camera().imageSize;
    setup->calibrator =
        std::make_unique<Calibrator>(layout.patternSize, static_cast<float>(layout.hdist), Calibrator::MONOCULAR,
                                     setup->imageSize.width, setup->imageSize.height);
    size_t added = 0;
    for (auto const& pose : testsupport::randomPoses(renderer.camera(), layout, count + count / 4 + 2, POSE_SEED)) {
        if (added == count) break;
        added += testsupport::addSnapshots(*setup->calibrator, renderer, {pose});
    }
    if (added != count) {
        setup->error = std::to_string(added) + " of " + std::to_string(count) + " snapshots added";
        return setup;
    }

    // The store keeps the object template for every snapshot; the lists are converted as the solve does.
    Calibrator const& calibrator = *setup->calibrator;
    const std::vector<std::vector<cv::Point3d>> objectPoints(count, CalibratorTestPeer::objectTemplate(calibrator));
    const SolveInput input(objectPoints, CalibratorTestPeer::imagePointsLeft(calibrator), nullptr);
    setup->objectPoints = input.objectPoints;
    setup->imagePoints = input.imagePointsLeft;
    return setup;
}

// Built on first use and kept for the whole run: rendering takes far longer than a solve.
SolveSetup const& solveSetup(size_t count) {
    static std::map<size_t, std::unique_ptr<SolveSetup>> setups;
    auto& setup = setups[count];
    if (!setup) setup = makeSolveSetup(count);
    return *setup;
}

// The setup for the snapshot count in `argIndex`, or null after reporting why it is missing.
// Solves run single-threaded unless a benchmark says otherwise.
SolveSetup const* solveSetupFor(benchmark::State& state, int argIndex) {
    Log::LOG_LEVEL = Log::LEVEL_ERROR;
    solver::ViewWorkers::setThreadCount(1);
    SolveSetup const& setup = solveSetup(static_cast<size_t>(state.range(argIndex)));
    if (!setup.error.empty()) {
        state.SkipWithError(setup.error.c_str());
        return nullptr;
    }
    return &setup;
}

// Arguments: model, snapshot count.
void BM_ComputeCalibration(benchmark::State& state) {
    SolveSetup const* setup = solveSetupFor(state, 1);
    if (setup == nullptr) return;
    for (auto _ : state) {
        float const rms = setup->calibrator->ComputeCalibration(static_cast<int>(state.range(0)));
        if (rms < 0) {
            state.SkipWithError("solve refused");
            break;
        }
        benchmark::DoNotOptimize(rms);
    }
}

// Arguments: model, snapshot count.
void BM_BareCalibrateCamera(benchmark::State& state) {
    SolveSetup const* setup = solveSetupFor(state, 1);
    if (setup == nullptr) return;
    int const model = static_cast<int>(state.range(0));
    double rms = -1.0;
    for (auto _ : state) {
        cv::Mat K, dist, rvecs, tvecs, stdDevIntrinsics, stdDevExtrinsics, perViewErrors;
        rms = cv::calibrateCamera(setup->objectPoints, setup->imagePoints, setup->imageSize, K, dist, rvecs, tvecs,
                                  stdDevIntrinsics, stdDevExtrinsics, perViewErrors, flagsOf(model),
                                  SolveInput::criteria());
        benchmark::DoNotOptimize(rms);
    }
    // The same input gives the same error within the solvers' agreement; anything else means the
    // two solve different problems.
    float const own = setup->calibrator->ComputeCalibration(model);
    if (std::abs(own - rms) > 1e-4) state.SkipWithError("bare solve differs from ComputeCalibration");
}

// Where the own solver's time goes. Arguments: model, snapshot count, threads.
void BM_SolveSplit(benchmark::State& state) {
    SolveSetup const* setup = solveSetupFor(state, 1);
    if (setup == nullptr) return;
    solver::ViewWorkers::setThreadCount(static_cast<int>(state.range(2)));
    solver::SolveStatistics statistics;
    for (auto _ : state) {
        cv::Mat K, dist, rvecs, tvecs, stdDevIntrinsics, stdDevExtrinsics, perViewErrors;
        double const rms =
            solver::calibrateCamera(setup->objectPoints, setup->imagePoints, setup->imageSize, K, dist, rvecs, tvecs,
                                    stdDevIntrinsics, stdDevExtrinsics, perViewErrors,
                                    flagsOf(static_cast<int>(state.range(0))), SolveInput::criteria(), &statistics);
        benchmark::DoNotOptimize(rms);
    }
    double const views = static_cast<double>(setup->objectPoints.size());
    state.counters["iterations"] = statistics.iterations;
    state.counters["rejections"] = statistics.rejections;
    state.counters["jacobian_ms"] = 1e3 * statistics.jacobianSeconds;
    state.counters["residual_ms"] = 1e3 * statistics.residualSeconds;
    state.counters["step_ms"] = 1e3 * statistics.stepSeconds;
    state.counters["setup_ms"] = 1e3 * statistics.setupSeconds;
    state.counters["jacobian_us_per_view"] = 1e6 * statistics.jacobianSeconds / statistics.jacobianPasses / views;
    state.counters["dropped"] = statistics.droppedDirections;
    state.counters["dense_steps"] = statistics.denseSteps;
    solver::ViewWorkers::setThreadCount(1);
}

// One Jacobian pass the way the dense solver makes it, for comparison with the own solver's
// jacobian_us_per_view above: cv::projectPoints with its Jacobian at a rational camera, then the
// normal-equation blocks as cv::Mat products. Argument: snapshot count.
void BM_OpenCvJacobianPass(benchmark::State& state) {
    SolveSetup const* setup = solveSetupFor(state, 0);
    if (setup == nullptr) return;
    const size_t views = setup->objectPoints.size();
    std::vector<cv::Mat> objects(views), images(views);
    for (size_t i = 0; i < views; ++i) {
        cv::Mat(setup->objectPoints[i]).convertTo(objects[i], CV_64F);
        cv::Mat(setup->imagePoints[i]).convertTo(images[i], CV_64F);
    }
    const cv::Matx33d K(600, 0, 320, 0, 600, 240, 0, 0, 1);
    cv::Mat distortion = cv::Mat::zeros(1, 14, CV_64F);
    distortion.at<double>(0) = -0.1;
    const cv::Vec3d rvec(0.1, -0.2, 0.05), tvec(-0.05, -0.1, 0.5);
    for (auto _ : state) {
        cv::Mat JtJ = cv::Mat::zeros(18, 18, CV_64F), JtErr = cv::Mat::zeros(18, 1, CV_64F);
        for (size_t i = 0; i < views; ++i) {
            cv::Mat projected, jacobian;
            cv::projectPoints(objects[i], rvec, tvec, K, distortion, projected, jacobian);
            const cv::Mat difference = projected - images[i];
            const cv::Mat error = difference.reshape(1, 2 * objects[i].rows);
            const cv::Mat Je = jacobian.colRange(0, 6), Ji = jacobian.colRange(6, 24);
            JtJ += Ji.t() * Ji;
            cv::Mat viewBlock = Je.t() * Je, coupling = Ji.t() * Je, viewGradient = Je.t() * error;
            JtErr += Ji.t() * error;
            benchmark::DoNotOptimize(viewBlock.data);
            benchmark::DoNotOptimize(coupling.data);
            benchmark::DoNotOptimize(viewGradient.data);
        }
        benchmark::DoNotOptimize(JtJ.data);
    }
    state.counters["us_per_view"] = benchmark::Counter(static_cast<double>(views) * state.iterations(),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A stereo calibrator with `count` snapshots of the rig and both cameras' rational results.
struct StereoSetup {
    std::unique_ptr<Calibrator> calibrator;
    std::string leftResult, rightResult;
    SolveInput input{{}, {}, nullptr};
    cv::Mat leftK, leftDistortion, rightK, rightDistortion;
    cv::Size imageSize{640, 480};
    std::string error;
};

std::string rationalResult(testsupport::TargetRenderer const& camera) {
    Calibrator calibrator(AsymmetricGrid::PATTERN_SIZE, 0.02f, Calibrator::MONOCULAR, 640, 480);
    std::vector<testsupport::Pose> poses = testsupport::variedPoses(camera.camera(), camera.layout());
    poses.resize(15);
    testsupport::addSnapshots(calibrator, camera, poses);
    calibrator.ComputeCalibration(Calibrator::MODEL_RATIONAL);
    return calibrator.SaveResult(false, "bench");
}

std::unique_ptr<StereoSetup> makeStereoSetup(size_t count) {
    const testsupport::StereoRig rig;
    auto setup = std::make_unique<StereoSetup>();
    setup->calibrator = std::make_unique<Calibrator>(AsymmetricGrid::PATTERN_SIZE, 0.02f, Calibrator::STEREO, 640, 480);
    size_t added = 0;
    for (auto const& pose : rig.sharedPoses(count + count / 4 + 2, POSE_SEED)) {
        if (added == count) break;
        added += testsupport::addStereoSnapshots(*setup->calibrator, {rig.render(pose)});
    }
    if (added != count) {
        setup->error = std::to_string(added) + " of " + std::to_string(count) + " stereo snapshots added";
        return setup;
    }
    setup->leftResult = rationalResult(rig.left());
    setup->rightResult = rationalResult(rig.right());
    JSON left, right;
    left.fromJson(setup->leftResult);
    right.fromJson(setup->rightResult);
    setup->leftK = left.readMat("cameraMatrix");
    setup->leftDistortion = left.readMat("distCoefs");
    setup->rightK = right.readMat("cameraMatrix");
    setup->rightDistortion = right.readMat("distCoefs");
    Calibrator const& calibrator = *setup->calibrator;
    const std::vector<std::vector<cv::Point3d>> objectPoints(count, CalibratorTestPeer::objectTemplate(calibrator));
    setup->input = SolveInput(objectPoints, CalibratorTestPeer::imagePointsLeft(calibrator),
                              &CalibratorTestPeer::imagePointsRight(calibrator));
    return setup;
}

StereoSetup const* stereoSetupFor(benchmark::State& state) {
    Log::LOG_LEVEL = Log::LEVEL_ERROR;
    solver::ViewWorkers::setThreadCount(1);
    static std::map<size_t, std::unique_ptr<StereoSetup>> setups;
    auto& setup = setups[static_cast<size_t>(state.range(0))];
    if (!setup) setup = makeStereoSetup(static_cast<size_t>(state.range(0)));
    if (!setup->error.empty()) {
        state.SkipWithError(setup->error.c_str());
        return nullptr;
    }
    return setup.get();
}

// Argument: snapshot count.
void BM_ComputeCalibrationStereo(benchmark::State& state) {
    StereoSetup const* setup = stereoSetupFor(state);
    if (setup == nullptr) return;
    for (auto _ : state) {
        float const rms = setup->calibrator->ComputeCalibrationStereo(setup->leftResult, setup->rightResult,
                                                                      Calibrator::MODEL_RATIONAL, false);
        if (rms <= 0) {
            state.SkipWithError("stereo solve refused");
            break;
        }
        benchmark::DoNotOptimize(rms);
    }
}

// Argument: snapshot count.
void BM_BareStereoCalibrate(benchmark::State& state) {
    StereoSetup const* setup = stereoSetupFor(state);
    if (setup == nullptr) return;
    double rms = -1.0;
    for (auto _ : state) {
        cv::Mat leftK = setup->leftK.clone(), leftDistortion = setup->leftDistortion.clone();
        cv::Mat rightK = setup->rightK.clone(), rightDistortion = setup->rightDistortion.clone();
        cv::Mat R, T, E, F;
        rms =
            cv::stereoCalibrate(setup->input.objectPoints, setup->input.imagePointsLeft, setup->input.imagePointsRight,
                                leftK, leftDistortion, rightK, rightDistortion, setup->imageSize, R, T, E, F,
                                cv::CALIB_FIX_INTRINSIC | cv::CALIB_RATIONAL_MODEL, SolveInput::criteria());
        benchmark::DoNotOptimize(rms);
    }
    float const own = setup->calibrator->ComputeCalibrationStereo(setup->leftResult, setup->rightResult,
                                                                  Calibrator::MODEL_RATIONAL, false);
    if (std::abs(own - rms) > 1e-4) state.SkipWithError("bare stereo solve differs from ComputeCalibrationStereo");
}

constexpr int CLASSIC = Calibrator::MODEL_CLASSIC;
constexpr int RATIONAL = Calibrator::MODEL_RATIONAL;

BENCHMARK(BM_ComputeCalibration)
    ->ArgNames({"model", "snapshots"})
    ->Args({CLASSIC, 40})
    ->Args({CLASSIC, 80})
    ->Args({RATIONAL, 10})
    ->Args({RATIONAL, 20})
    ->Args({RATIONAL, 40})
    ->Args({RATIONAL, 80})
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCalibrateCamera)
    ->ArgNames({"model", "snapshots"})
    ->Args({CLASSIC, 40})
    ->Args({CLASSIC, 80})
    ->Args({RATIONAL, 20})
    ->Iterations(1)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
// The low end: the calibrator's minimum of five snapshots and a few more, where a solve near the
// cut takes the dense solver's own steps.
BENCHMARK(BM_ComputeCalibration)
    ->Name("BM_ComputeCalibrationLowEnd")
    ->ArgNames({"model", "snapshots"})
    ->ArgsProduct({{CLASSIC, RATIONAL}, {5, 6, 12}})
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCalibrateCamera)
    ->Name("BM_BareCalibrateCameraLowEnd")
    ->ArgNames({"model", "snapshots"})
    ->ArgsProduct({{CLASSIC, RATIONAL}, {5, 6, 12}})
    ->Iterations(1)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
// About 14 s an iteration.
BENCHMARK(BM_BareCalibrateCamera)
    ->ArgNames({"model", "snapshots"})
    ->Args({RATIONAL, 40})
    ->Iterations(1)
    ->UseRealTime()
    ->Repetitions(2)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
// About 80 s: a single iteration.
BENCHMARK(BM_BareCalibrateCamera)
    ->ArgNames({"model", "snapshots"})
    ->Args({RATIONAL, 80})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SolveSplit)
    ->ArgNames({"model", "snapshots", "threads"})
    ->ArgsProduct({{CLASSIC, RATIONAL}, {20, 40, 80}, {1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SolveSplit)
    ->ArgNames({"model", "snapshots", "threads"})
    ->ArgsProduct({{RATIONAL}, {40, 80}, {2, 4}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_OpenCvJacobianPass)->ArgName("snapshots")->Arg(40)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_ComputeCalibrationStereo)
    ->ArgName("snapshots")
    ->Arg(20)
    ->Arg(40)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareStereoCalibrate)
    ->ArgName("snapshots")
    ->Arg(20)
    ->Arg(40)
    ->Iterations(1)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
