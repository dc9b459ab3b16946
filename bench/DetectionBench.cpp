// DetectPoints with the overlay against the bare grid search it wraps, on the same rendered
// 640 x 480 frame (the difference is the cost of the working-size copy, the kept frame copy and
// the drawings); and on rendered 640 x 480 videos, frame after frame, each frame through both: a
// target held in a hand (found in most frames, lost now and then), the same frames shuffled (no
// frame near the one before), and a video without a target. The video cases run with OpenCV's
// workers limited to the argument (threads:N): the machine's threads up to 4, and one.
#include "AsymmetricGrid.h"
#include "Calibrator.h"
#include "HandHeldVideo.h"
#include "Log.h"
#include "SampleFrames.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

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

// ---- Videos ----

constexpr size_t VIDEO_FRAMES = 120;

std::vector<cv::Mat> const& handHeldVideo() {
    static const std::vector<cv::Mat> frames = testsupport::handHeldVideo(VIDEO_FRAMES, 31);
    return frames;
}

std::vector<cv::Mat> const& shuffledVideo() {
    static const std::vector<cv::Mat> frames = [] {
        std::vector<cv::Mat> copy = handHeldVideo();
        std::shuffle(copy.begin(), copy.end(), std::mt19937(3));
        return copy;
    }();
    return frames;
}

// The background with a little noise, the sheet far outside the view.
std::vector<cv::Mat> const& noTargetVideo() {
    static const std::vector<cv::Mat> frames = [] {
        testsupport::TargetRenderer const& renderer = testsupport::webcamRenderer();
        const testsupport::Pose away =
            testsupport::poseAt(renderer.camera(), renderer.layout(), {-3000, -3000}, 0.8, 0, 0, 0);
        std::vector<cv::Mat> all;
        for (unsigned i = 0; i < 30; ++i) {
            testsupport::RenderOptions options;
            options.supersampling = 1;
            options.noiseSigma = 2;
            options.seed = i + 1;
            all.push_back(renderer.render(away, options).image);
        }
        return all;
    }();
    return frames;
}

class OpenCvThreads {
public:
    explicit OpenCvThreads(int threads) : saved_(cv::getNumThreads()) { cv::setNumThreads(threads); }
    ~OpenCvThreads() { cv::setNumThreads(saved_); }

private:
    int const saved_;
};

int const MACHINE_THREADS = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Each frame goes through DetectPoints (the calibrator keeps its state from frame to frame) and
// through the bare search, one after the other, the first of them alternating, so that both meet
// the same load; the iteration's time is DetectPoints'. The counters give both medians, their
// ratio, and the share of frames found.
void BM_DetectPointsAgainstBareSearch(benchmark::State& state, std::vector<cv::Mat> const& (*video)()) {
    using Clock = std::chrono::steady_clock;
    Log::LOG_LEVEL = 0;
    std::vector<cv::Mat> const& frames = video();
    const OpenCvThreads threads(static_cast<int>(state.range(0)));
    Calibrator calibrator(AsymmetricGrid::PATTERN_SIZE, 0.02f, Calibrator::MONOCULAR, 640, 480);
    std::vector<cv::Point2d> points, barePoints;
    std::vector<double> detectTimes, bareTimes;
    size_t next = 0, found = 0, mismatches = 0;
    auto const detect = [&](cv::Mat const& source, bool& result) {
        cv::Mat frame = source.clone();
        const Clock::time_point start = Clock::now();
        result = calibrator.DetectPoints(frame, points, true);
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    auto const bare = [&](cv::Mat const& source, bool& result) {
        cv::Mat frame = source.clone();
        const Clock::time_point start = Clock::now();
        result = cv::findCirclesGrid(frame, AsymmetricGrid::PATTERN_SIZE, barePoints, cv::CALIB_CB_ASYMMETRIC_GRID,
                                     cv::SimpleBlobDetector::create());
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    for (auto _ : state) {
        cv::Mat const& frame = frames[next % frames.size()];
        bool detected = false, bareFound = false;
        double detectSeconds = 0, bareSeconds = 0;
        if (next % 2 == 0) {
            detectSeconds = detect(frame, detected);
            bareSeconds = bare(frame, bareFound);
        } else {
            bareSeconds = bare(frame, bareFound);
            detectSeconds = detect(frame, detected);
        }
        state.SetIterationTime(detectSeconds);
        detectTimes.push_back(detectSeconds * 1e3);
        bareTimes.push_back(bareSeconds * 1e3);
        found += detected ? 1 : 0;
        mismatches += detected != bareFound || (detected && points != barePoints) ? 1 : 0;
        ++next;
    }
    double const detectMedian = median(detectTimes), bareMedian = median(bareTimes);
    state.counters["detect_ms"] = detectMedian;
    state.counters["bare_ms"] = bareMedian;
    state.counters["ratio"] = detectMedian / bareMedian;
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
    if (mismatches > 0) state.SkipWithError("DetectPoints and the bare search disagreed");
}

// Two passes over the video (over the 30 frames without a target, four).
#define LENSQUIRE_VIDEO_BENCHMARK(name, video, iterations)           \
    BENCHMARK_CAPTURE(BM_DetectPointsAgainstBareSearch, name, video) \
        ->ArgName("threads")                                         \
        ->Arg(MACHINE_THREADS)                                       \
        ->Arg(1)                                                     \
        ->Unit(benchmark::kMillisecond)                              \
        ->UseManualTime()                                            \
        ->Iterations(iterations)

LENSQUIRE_VIDEO_BENCHMARK(hand_held, handHeldVideo, 2 * VIDEO_FRAMES);
LENSQUIRE_VIDEO_BENCHMARK(shuffled, shuffledVideo, 2 * VIDEO_FRAMES);
LENSQUIRE_VIDEO_BENCHMARK(no_target, noTargetVideo, 120);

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
