// DetectPoints with the guided-capture assistant active against DetectPoints without it, on the
// same rendered 640 x 480 frame. The frame shows a pose the assistant does not want yet, so the
// sequence never advances: every call pays for drawing the pose and scoring the detection, and
// the assistant also makes the detection draw the grid and the info lines. The bare grid search on
// the same frame is the OpenCV floor of both.
#include "AsymmetricGrid.h"
#include "Calibrator.h"
#include "DefaultPoseModel.h"
#include "Log.h"
#include "SampleFrames.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>

#include <string>

namespace {

const std::string SHIPPED_MODEL = std::string(LENSQUIRE_SOURCE_DIR) + "/share/pose_model_640x480.json";

// The model's second pose (near, on its side) while the assistant waits for the first.
cv::Mat const& mismatchingFrame() {
    static const cv::Mat frame = testsupport::webcamRenderer().render(testsupport::defaultModelPoses().at(1)).image;
    return frame;
}

// Both loops clone the frame, since detection draws on the frame it gets. The argument is showInfo.
void detectRepeatedly(benchmark::State& state, Calibrator& calibrator) {
    bool const showInfo = state.range(0) != 0;
    cv::Mat const& source = mismatchingFrame();  // rendered before the timing starts
    std::vector<cv::Point2d> points;
    for (auto _ : state) {
        cv::Mat frame = source.clone();
        if (!calibrator.DetectPoints(frame, points, showInfo)) state.SkipWithError("target not found");
        benchmark::DoNotOptimize(frame.data);
    }
    if (calibrator.GetNumberOfRecords() != 0) state.SkipWithError("the frame matched the pose and was added");
}

void BM_DetectPointsWithAssistant(benchmark::State& state) {
    Log::LOG_LEVEL = 0;
    Calibrator calibrator(AsymmetricGrid::PATTERN_SIZE, 0.02f, Calibrator::MONOCULAR, 640, 480);
    calibrator.EnableAssistant(SHIPPED_MODEL);
    if (calibrator.GetAssistantGoal() <= 0) {
        state.SkipWithError("the shipped pose model did not load");
        return;
    }
    detectRepeatedly(state, calibrator);
}

void BM_DetectPointsPlain(benchmark::State& state) {
    Log::LOG_LEVEL = 0;
    Calibrator calibrator(AsymmetricGrid::PATTERN_SIZE, 0.02f, Calibrator::MONOCULAR, 640, 480);
    detectRepeatedly(state, calibrator);
}

// The OpenCV floor of both: the grid search alone on the same frame, with a new default blob detector.
void BM_BareFindCirclesGrid(benchmark::State& state) {
    cv::Mat const& source = mismatchingFrame();
    std::vector<cv::Point2d> points;
    for (auto _ : state) {
        cv::Mat frame = source.clone();
        if (!cv::findCirclesGrid(frame, AsymmetricGrid::PATTERN_SIZE, points, cv::CALIB_CB_ASYMMETRIC_GRID,
                                 cv::SimpleBlobDetector::create()))
            state.SkipWithError("target not found");
        benchmark::DoNotOptimize(points.data());
    }
}

BENCHMARK(BM_DetectPointsWithAssistant)
    ->ArgName("showInfo")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DetectPointsPlain)->ArgName("showInfo")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareFindCirclesGrid)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
