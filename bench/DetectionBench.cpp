// DetectPoints with the overlay against the bare grid search it wraps, on the same rendered
// 640 x 480 frame. The difference is the cost of the working-size copy, the kept frame copy and
// the drawings.
#include "AsymmetricGrid.h"
#include "Calibrator.h"
#include "Log.h"
#include "SampleFrames.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>

namespace {

cv::Mat const& renderedFrame() {
    static const cv::Mat frame = testsupport::webcamFrame(0);
    return frame;
}

// Both loops clone the frame, since detection draws on the frame it gets.
void BM_DetectPointsWithOverlay(benchmark::State& state) {
    Log::LOG_LEVEL = 0;
    Calibrator calibrator(AsymmetricGrid::PATTERN_SIZE, 0.02f, Calibrator::MONOCULAR, 640, 480);
    std::vector<cv::Point2d> points;
    for (auto _ : state) {
        cv::Mat frame = renderedFrame().clone();
        if (!calibrator.DetectPoints(frame, points, true)) state.SkipWithError("target not found");
        benchmark::DoNotOptimize(frame.data);
    }
}

void BM_BareFindCirclesGrid(benchmark::State& state) {
    std::vector<cv::Point2d> points;
    for (auto _ : state) {
        cv::Mat frame = renderedFrame().clone();
        bool const found = cv::findCirclesGrid(frame, AsymmetricGrid::PATTERN_SIZE, points,
                                               cv::CALIB_CB_ASYMMETRIC_GRID, cv::SimpleBlobDetector::create());
        if (!found) state.SkipWithError("target not found");
        benchmark::DoNotOptimize(points.data());
    }
}

BENCHMARK(BM_DetectPointsWithOverlay)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BareFindCirclesGrid)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace
