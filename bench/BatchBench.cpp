// lensquire-batch on the bundled single-camera sample (tools/MakeBatchSample) against the bare
// OpenCV work it cannot avoid: every frame read and searched with cv::findCirclesGrid, and one
// cv::calibrateCamera with the tool's model on the views the tool kept. The tool adds the view
// choice, the report, its pictures and its page; with --refine also the refined solves.
//   BatchBench SAMPLE_FOLDER [benchmark options]
#include "AsymmetricGrid.h"
#include "BatchOptions.h"
#include "BatchRun.h"
#include "Calibrator.h"
#include "CalibratorTestPeer.h"
#include "Log.h"
#include "PoseModelFiles.h"
#include "engine/SolveInput.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

namespace {

// Set once by main before the benchmarks run; both the tool's arguments and the bare loop read it.
std::string sampleVideo;  // SAMPLE_FOLDER/sample.avi

// Built on the first call and kept until the process exits, so the report written by BM_BatchTool
// is still there when keptByPlainRun reads it.
testsupport::ScratchDirectory const& outputDirectory() {
    static const testsupport::ScratchDirectory directory;
    return directory;
}

// The demo's single-camera command, with or without --refine --undistort 3.
std::vector<std::string> batchArguments(bool refine) {
    // The two variants write under different output names, so a refined run leaves
    // plain.report.json, which the bare benchmark depends on, untouched.
    std::vector<std::string> args{"--video", sampleVideo,   "--hdist",
                                  "0.02",    "--max_views", "20",
                                  "--quiet", "--output",    outputDirectory().file(refine ? "refined" : "plain")};
    if (refine) args.insert(args.end(), {"--refine", "--undistort", "3"});
    return args;
}

// Argument: 1 with --refine --undistort 3.
void BM_BatchTool(benchmark::State& state) {
    Log::LOG_LEVEL = Log::LEVEL_ERROR;
    std::ostringstream errors;
    // Parsed once, outside the timed loop, so the measured time holds only runBatch.
    auto const options = batch::parseBatchOptions(batchArguments(state.range(0) != 0), errors);
    if (!options) {
        state.SkipWithError(errors.str().c_str());
        return;
    }
    for (auto _ : state) {
        std::ostringstream out;
        if (batch::runBatch(*options, out, errors, false) != batch::EXIT_OK) {
            state.SkipWithError(errors.str().c_str());
            break;
        }
    }
}

// The frames the plain run kept and its first solve's error, from its report.
struct KeptViews {
    // Zero-based frame numbers, matched against the read counter of the bare loop. A view without
    // a number is stored as -1, which no counter value equals, so the count check there then
    // fails.
    std::set<long> frames;
    // Stays -1 when the report has no plain solve; the closing comparison then fails, since an RMS
    // error is not negative.
    double plainRms = -1;
};

// A missing or unparsable report gives an empty frame set, which the caller takes as "no plain
// run".
KeptViews keptByPlainRun() {
    KeptViews kept;
    std::ifstream file(outputDirectory().file("plain.report.json"));
    if (!file) return kept;
    // The false argument turns parse exceptions off: malformed text comes back as a discarded
    // value, tested next.
    const nlohmann::json report = nlohmann::json::parse(file, nullptr, false);
    if (report.is_discarded()) return kept;
    for (auto const& view : report.value("views", nlohmann::json::array()))
        kept.frames.insert(view.value("frame", -1L));
    if (report.contains("plainSolve")) kept.plainRms = report["plainSolve"].value("rms", -1.0);
    return kept;
}

void BM_BareDetectAndCalibrate(benchmark::State& state) {
    const KeptViews kept = keptByPlainRun();
    if (kept.frames.empty()) {
        state.SkipWithError("no report of the plain run (BM_BatchTool/refine:0 runs first)");
        return;
    }
    // Needed only for its object template, the board points paired with each kept view's centres.
    const Calibrator calibrator(AsymmetricGrid::PATTERN_SIZE, 0.02f, Calibrator::MONOCULAR, 640, 480);
    std::vector<cv::Point3d> const& grid = CalibratorTestPeer::objectTemplate(calibrator);
    double rms = -1;
    for (auto _ : state) {
        cv::VideoCapture video(sampleVideo, cv::CAP_FFMPEG);
        std::vector<std::vector<cv::Point3d>> objectPoints;
        std::vector<std::vector<cv::Point2d>> imagePoints;
        cv::Mat frame;
        cv::Size size;
        // The counter advances on every decoded frame, with or without a grid. With frames 0 and 4
        // kept, frames 1 to 3 are still searched but add no view.
        for (long index = 0; video.read(frame); ++index) {
            size = frame.size();
            std::vector<cv::Point2d> centres;
            bool const found = cv::findCirclesGrid(frame, AsymmetricGrid::PATTERN_SIZE, centres,
                                                   cv::CALIB_CB_ASYMMETRIC_GRID, cv::SimpleBlobDetector::create());
            // Tested after the search, so that dropped frames cost their detection here too.
            if (found && kept.frames.count(index)) {
                objectPoints.push_back(grid);
                imagePoints.push_back(centres);
            }
        }
        if (imagePoints.size() != kept.frames.size()) {
            state.SkipWithError("the bare search missed views the tool kept");
            return;
        }
        // The conversion to the solver's point lists is inside the timed loop; the null stands for
        // the absent second camera.
        const SolveInput input(objectPoints, imagePoints, nullptr);
        cv::Mat K, dist, rvecs, tvecs, deviationsIntrinsic, deviationsExtrinsic, perViewErrors;
        rms = cv::calibrateCamera(input.objectPoints, input.imagePointsLeft, size, K, dist, rvecs, tvecs,
                                  deviationsIntrinsic, deviationsExtrinsic, perViewErrors, cv::CALIB_RATIONAL_MODEL,
                                  SolveInput::criteria());
        benchmark::DoNotOptimize(rms);
    }
    // The same views give the same error within the solvers' agreement.
    if (std::abs(rms - kept.plainRms) > 1e-3) state.SkipWithError("the bare solve's error differs from the tool's");
}

}  // namespace

// Registered before the bare benchmark because that one reads the report this one writes; a filter
// that leaves out refine:0 makes the bare one stop with an error.
BENCHMARK(BM_BatchTool)
    ->ArgName("refine")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDetectAndCalibrate)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Takes the benchmark options it recognises out of argv, so the count checked next is the
    // program name plus the folder.
    benchmark::Initialize(&argc, argv);
    if (argc != 2) {
        std::cerr << "Usage: BatchBench SAMPLE_FOLDER [benchmark options]  (the folder MakeBatchSample wrote)\n";
        return 2;
    }
    sampleVideo = std::string(argv[1]) + "/sample.avi";
    if (!std::ifstream(sampleVideo)) {
        std::cerr << "BatchBench: no " << sampleVideo << "\n";
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
