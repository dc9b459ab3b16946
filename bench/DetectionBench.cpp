// DetectPoints with the overlay against the bare grid search it wraps, on the same rendered
// 640 x 480 frame (the difference is the cost of the working-size copy, the kept frame copy and
// the drawings); and on rendered videos, frame after frame, each frame through DetectPoints and
// through the bare search on one thread and on the machine's threads up to 4: a target held in a
// hand at 640 x 480 (found in most frames, lost now and then), the same frames shuffled (no frame
// near the one before), the same motion at 1280 x 720, and a 640 x 480 video without a target.
// DetectPoints runs with OpenCV's workers limited to the case's argument (threads:N), the
// machine's threads up to 4 and one; its median is held against the better of the bare search's
// two. The context gives the processors and the load average the run started with.
#include "AsymmetricGrid.h"
#include "Calibrator.h"
#include "HandHeldVideo.h"
#include "Log.h"
#include "SampleFrames.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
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

// The same motion through the 1280 x 720 camera, rendered as handHeldVideo renders the webcam's.
std::vector<cv::Mat> const& handHeldHdVideo() {
    static const std::vector<cv::Mat> frames = [] {
        const testsupport::TargetRenderer renderer(testsupport::typicalHdCamera());
        testsupport::RenderOptions options;
        options.supersampling = 2;
        unsigned seed = 31;
        std::vector<cv::Mat> all;
        for (testsupport::Pose const& pose :
             testsupport::handHeldPoses(renderer.camera(), renderer.layout(), VIDEO_FRAMES, seed)) {
            options.seed = ++seed;
            all.push_back(renderer.render(pose, options).image);
        }
        return all;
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

// The machine's threads up to 4: the most OpenCV's workers are given here.
int const MACHINE_THREADS = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));

// Sets OpenCV's workers and wakes them with a trivial parallel loop, so that a change of the
// thread count costs the next timed call nothing.
void useOpenCvThreads(int threads) {
    if (cv::getNumThreads() == threads) return;
    cv::setNumThreads(threads);
    cv::parallel_for_(cv::Range(0, 64), [](cv::Range const&) {});
}

class OpenCvThreads {
public:
    explicit OpenCvThreads(int threads) : saved_(cv::getNumThreads()) { useOpenCvThreads(threads); }
    ~OpenCvThreads() { cv::setNumThreads(saved_); }

private:
    int const saved_;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double loadAverage1Minute() {
    double load[3] = {-1, -1, -1};
    return getloadavg(load, 3) > 0 ? load[0] : -1;
}

// DetectPoints' points agree with a search that found the grid: as many points, each within
// 0.001 pixels.
bool agrees(std::vector<cv::Point2d> const& points, std::vector<cv::Point2d> const& bare) {
    if (points.size() != bare.size()) return false;
    for (size_t i = 0; i < points.size(); ++i) {
        if (cv::norm(points[i] - bare[i]) > 0.001) return false;
    }
    return true;
}

// Each frame goes through DetectPoints on the case's thread count (the calibrator keeps its state
// from frame to frame), and through the bare search on one thread and on MACHINE_THREADS, one
// after the other in an order that rotates from frame to frame, so that all three meet the same
// load; the iteration's time is DetectPoints'. The bare search is not fastest on the most threads,
// so DetectPoints is held against the better of its two medians (ratio_vs_best_bare). A frame
// the bare search finds must be found by DetectPoints with the same points; a frame only
// DetectPoints finds counts as extra_found.
void BM_DetectPointsAgainstBareSearch(benchmark::State& state, std::vector<cv::Mat> const& (*video)()) {
    using Clock = std::chrono::steady_clock;
    Log::LOG_LEVEL = 0;
    std::vector<cv::Mat> const& frames = video();
    int const detectThreads = static_cast<int>(state.range(0));
    const OpenCvThreads restore(detectThreads);
    Calibrator calibrator(AsymmetricGrid::PATTERN_SIZE, 0.02f, Calibrator::MONOCULAR, frames[0].cols, frames[0].rows);
    int const bareThreads[2] = {1, MACHINE_THREADS};
    std::vector<cv::Point2d> points, barePoints[2];
    std::vector<double> detectTimes, bareTimes[2];
    size_t next = 0, found = 0, bareFound = 0, extraFound = 0, mismatches = 0;
    for (auto _ : state) {
        cv::Mat const& source = frames[next % frames.size()];
        bool detected = false, bareResult[2] = {false, false};
        for (size_t step = 0; step < 3; ++step) {
            size_t const which = (next + step) % 3;  // 0: DetectPoints, 1 and 2: the bare searches
            useOpenCvThreads(which == 0 ? detectThreads : bareThreads[which - 1]);
            cv::Mat frame = source.clone();  // detection draws on the frame it gets
            const Clock::time_point start = Clock::now();
            if (which == 0) {
                detected = calibrator.DetectPoints(frame, points, true);
            } else {
                bareResult[which - 1] =
                    cv::findCirclesGrid(frame, AsymmetricGrid::PATTERN_SIZE, barePoints[which - 1],
                                        cv::CALIB_CB_ASYMMETRIC_GRID, cv::SimpleBlobDetector::create());
            }
            double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (which == 0) {
                state.SetIterationTime(seconds);
                detectTimes.push_back(seconds * 1e3);
            } else {
                bareTimes[which - 1].push_back(seconds * 1e3);
            }
        }
        found += detected ? 1 : 0;
        bool const bareAny = bareResult[0] || bareResult[1];
        bareFound += bareAny ? 1 : 0;
        extraFound += detected && !bareAny ? 1 : 0;
        bool agreed = true;
        for (size_t k = 0; k < 2; ++k) {
            if (bareResult[k]) agreed = agreed && detected && agrees(points, barePoints[k]);
        }
        mismatches += agreed ? 0 : 1;
        ++next;
    }
    double const detectMedian = median(detectTimes);
    double const bareMedian[2] = {median(bareTimes[0]), median(bareTimes[1])};
    double const bestBare = std::min(bareMedian[0], bareMedian[1]);
    double const iterations = static_cast<double>(state.iterations());
    state.counters["detect_ms"] = detectMedian;
    state.counters["bare1_ms"] = bareMedian[0];
    state.counters["bare4_ms"] = bareMedian[1];  // on MACHINE_THREADS
    state.counters["ratio_vs_best_bare"] = detectMedian / bestBare;
    state.counters["ratio_same_threads"] = detectMedian / bareMedian[detectThreads == 1 ? 0 : 1];
    state.counters["found"] = static_cast<double>(found) / iterations;
    state.counters["bare_found"] = static_cast<double>(bareFound) / iterations;
    state.counters["extra_found"] = static_cast<double>(extraFound);
    state.counters["load_1min"] = loadAverage1Minute();
    if (mismatches > 0) state.SkipWithError("DetectPoints and the bare search disagreed");
}

// Two passes over a video (over the 30 frames without a target, four); DetectPoints on
// MACHINE_THREADS and on one.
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
LENSQUIRE_VIDEO_BENCHMARK(hand_held_1280x720, handHeldHdVideo, 2 * VIDEO_FRAMES);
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

// The "Parallel framework" line of OpenCV's build information: what runs its workers.
std::string parallelFramework() {
    std::istringstream lines(cv::getBuildInformation());
    std::string const key = "Parallel framework:";
    for (std::string line; std::getline(lines, line);) {
        size_t const at = line.find(key);
        if (at == std::string::npos) continue;
        size_t const value = line.find_first_not_of(' ', at + key.size());
        return value == std::string::npos ? "" : line.substr(value);
    }
    return "unknown";
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // A shared machine: what the process may use and how busy the machine was as it started.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int const allowedCount = sched_getaffinity(0, sizeof(allowed), &allowed) == 0 ? CPU_COUNT(&allowed) : -1;
    double load[3] = {-1, -1, -1};
    std::ostringstream loads;
    if (getloadavg(load, 3) == 3) loads << load[0] << " " << load[1] << " " << load[2];
    benchmark::AddCustomContext("cores_online", std::to_string(std::thread::hardware_concurrency()));
    benchmark::AddCustomContext("cores_allowed", std::to_string(allowedCount));
    benchmark::AddCustomContext("load_average_1_5_15min", loads.str());
    benchmark::AddCustomContext("opencv_parallel_framework", parallelFramework());
    benchmark::AddCustomContext("bare_threads", "1 and " + std::to_string(MACHINE_THREADS));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
