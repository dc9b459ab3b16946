// The single-camera solve: ComputeCalibration against the bare cv::calibrateCamera it wraps, on
// the same snapshots, and the solve time of the classic and the rational model by snapshot count.
// The difference to the bare solve is the cost of the status changes, the conversion of the store
// to single precision and the copies of the results.
//
// Snapshots are rendered webcam frames of random poses, detected and added once per snapshot count
// before the first timed loop that needs them; every iteration solves the same filled calibrator again.
// Run with --benchmark_enable_random_interleaving=true so that a change of load on a shared machine
// falls on both sides of the comparison.
#include "Calibrator.h"
#include "CalibratorTestPeer.h"
#include "Log.h"
#include "SampleFrames.h"
#include "SampleSnapshots.h"
#include "SolveInput.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>

#include <map>
#include <memory>
#include <string>

namespace {

// The grid search misses about one random pose in twenty (small and strongly tilted grids); with
// this seed it finds all of the first 40, and every count takes a prefix of the same poses.
constexpr unsigned POSE_SEED = 6;

// A calibrator filled with `count` snapshots and the same points as the float lists the solver takes.
struct SolveSetup {
    std::unique_ptr<Calibrator> calibrator;
    std::vector<std::vector<cv::Point3f>> objectPoints;
    std::vector<std::vector<cv::Point2f>> imagePoints;
    cv::Size imageSize;
    float classicRms = -1.0f;  // of one classic solve of the calibrator, for checking the bare solve
    std::string error;         // empty when every snapshot was added
};

std::unique_ptr<SolveSetup> makeSolveSetup(size_t count) {
    const testsupport::TargetRenderer& renderer = testsupport::webcamRenderer();
    const testsupport::SheetLayout& layout = renderer.layout();
    auto setup = std::make_unique<SolveSetup>();
    setup->imageSize = renderer.camera().imageSize;
    setup->calibrator =
        std::make_unique<Calibrator>(layout.patternSize, static_cast<float>(layout.hdist),
                                     Calibrator::MONOCULAR, setup->imageSize.width, setup->imageSize.height);
    const auto poses = testsupport::randomPoses(renderer.camera(), layout, count, POSE_SEED);
    const int added = testsupport::addSnapshots(*setup->calibrator, renderer, poses);
    if (added != static_cast<int>(count)) {
        setup->error = std::to_string(added) + " of " + std::to_string(count) + " snapshots added";
        return setup;
    }

    // The store keeps the object template for every snapshot; the lists are converted as the solve does.
    const Calibrator& calibrator = *setup->calibrator;
    const std::vector<std::vector<cv::Point3d>> objectPoints(count,
                                                             CalibratorTestPeer::objectTemplate(calibrator));
    const SolveInput input(objectPoints, CalibratorTestPeer::imagePointsLeft(calibrator), nullptr);
    setup->objectPoints = input.objectPoints;
    setup->imagePoints = input.imagePointsLeft;
    setup->classicRms = setup->calibrator->ComputeCalibration(Calibrator::MODEL_CLASSIC);
    if (setup->classicRms < 0) setup->error = "classic solve refused";
    return setup;
}

// Built on first use and kept for the whole run: rendering takes far longer than a solve.
const SolveSetup& solveSetup(size_t count) {
    static std::map<size_t, std::unique_ptr<SolveSetup>> setups;
    auto& setup = setups[count];
    if (!setup) setup = makeSolveSetup(count);
    return *setup;
}

// The setup for the snapshot count in `argIndex`, or null after reporting why it is missing.
const SolveSetup* solveSetupFor(benchmark::State& state, int argIndex) {
    Log::LOG_LEVEL = Log::LEVEL_ERROR;
    const SolveSetup& setup = solveSetup(static_cast<size_t>(state.range(argIndex)));
    if (!setup.error.empty()) {
        state.SkipWithError(setup.error.c_str());
        return nullptr;
    }
    return &setup;
}

void solveRepeatedly(benchmark::State& state, const SolveSetup& setup, int model) {
    for (auto _ : state) {
        const float rms = setup.calibrator->ComputeCalibration(model);
        if (rms < 0) {
            state.SkipWithError("solve refused");
            break;
        }
        benchmark::DoNotOptimize(rms);
    }
}

void BM_ComputeCalibration(benchmark::State& state) {
    const SolveSetup* setup = solveSetupFor(state, 0);
    if (setup != nullptr) solveRepeatedly(state, *setup, Calibrator::MODEL_CLASSIC);
}

void BM_BareCalibrateCamera(benchmark::State& state) {
    const SolveSetup* setup = solveSetupFor(state, 0);
    if (setup == nullptr) return;
    double rms = -1.0;
    for (auto _ : state) {
        cv::Mat K, dist, rvecs, tvecs, stdDevIntrinsics, stdDevExtrinsics, perViewErrors;
        rms = cv::calibrateCamera(setup->objectPoints, setup->imagePoints, setup->imageSize, K, dist, rvecs,
                                  tvecs, stdDevIntrinsics, stdDevExtrinsics, perViewErrors, 0,
                                  SolveInput::criteria());
        benchmark::DoNotOptimize(rms);
    }
    // The same input gives the same error, bit for bit; anything else means the two solve different problems.
    if (static_cast<float>(rms) != setup->classicRms)
        state.SkipWithError("bare solve differs from ComputeCalibration");
}

// Arguments: model, snapshot count.
void BM_SolveTime(benchmark::State& state) {
    const SolveSetup* setup = solveSetupFor(state, 1);
    if (setup != nullptr) solveRepeatedly(state, *setup, static_cast<int>(state.range(0)));
}

BENCHMARK(BM_ComputeCalibration)
    ->Arg(20)
    ->Arg(40)
    ->UseRealTime()
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCalibrateCamera)
    ->Arg(20)
    ->Arg(40)
    ->UseRealTime()
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SolveTime)
    ->ArgNames({"model", "snapshots"})
    ->ArgsProduct({{Calibrator::MODEL_CLASSIC}, {10, 20, 40}})
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SolveTime)
    ->ArgNames({"model", "snapshots"})
    ->ArgsProduct({{Calibrator::MODEL_RATIONAL}, {10, 20, 40}})
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
