// The solve with the target's shape (the library's solver: the flat solve, then the bows and the
// print's y scale shared by all views beside the intrinsics, the poses eliminated per view) against
// OpenCV's release-object solve (cv::calibrateCameraRO: every circle free, three held), on the same
// true centres of a bent, unevenly printed sheet with 0.05 px of noise, rational model. Argument:
// the number of views. Counters: the largest fx/fy error (%) and principal point error (px) of the
// solve, so the two methods' accuracy is compared as well as their time.
#include "TargetRenderer.h"
#include "engine/SolveInput.h"
#include "solver/TargetShapeSolver.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>

namespace {

struct Views {
    std::vector<std::vector<cv::Point3f>> object;
    std::vector<std::vector<cv::Point2f>> image;
    cv::Matx33d truth;
    cv::Size size;
};

Views const& viewsOf(int count) {
    static std::map<int, Views> cache;
    Views& views = cache[count];
    if (!views.object.empty()) return views;
    testsupport::SheetLayout layout;
    layout.bowX = 0.0012;
    layout.bowY = 0.0008;
    layout.printScaleY = 1.006;
    const testsupport::TargetRenderer renderer(testsupport::typicalWebcam(), layout);
    views.truth = renderer.camera().K;
    views.size = renderer.camera().imageSize;
    std::vector<cv::Point3f> nominal;
    for (cv::Point3d const& p : renderer.objectPoints()) nominal.emplace_back(p);
    cv::RNG rng(static_cast<uint64_t>(count));
    for (testsupport::Pose const& pose :
         testsupport::randomPoses(renderer.camera(), layout, static_cast<size_t>(count), 17)) {
        std::vector<cv::Point2f> centres;
        for (cv::Point2d const& c : renderer.projectedCentres(pose))
            centres.emplace_back(static_cast<float>(c.x + rng.gaussian(0.05)),
                                 static_cast<float>(c.y + rng.gaussian(0.05)));
        views.object.push_back(nominal);
        views.image.push_back(centres);
    }
    return views;
}

void setErrors(benchmark::State& state, cv::Mat const& K, cv::Matx33d const& truth) {
    state.counters["fxfy_error_pct"] =
        100 * std::max(std::abs(K.at<double>(0, 0) / truth(0, 0) - 1), std::abs(K.at<double>(1, 1) / truth(1, 1) - 1));
    state.counters["pp_error_px"] =
        std::max(std::abs(K.at<double>(0, 2) - truth(0, 2)), std::abs(K.at<double>(1, 2) - truth(1, 2)));
}

void BM_ShapeSolve(benchmark::State& state) {
    Views const& views = viewsOf(static_cast<int>(state.range(0)));
    cv::Mat K, dist, rvecs, tvecs, stdIntrinsics, stdExtrinsics, perView;
    for (auto _ : state) {
        solver::TargetShape shape;
        double flatSum = 0, sum = 0;
        benchmark::DoNotOptimize(solver::calibrateCameraWithShape(
            views.object, views.image, views.size, K, dist, rvecs, tvecs, stdIntrinsics, stdExtrinsics, perView,
            cv::CALIB_RATIONAL_MODEL, SolveInput::criteria(), shape, flatSum, sum));
    }
    setErrors(state, K, views.truth);
}
BENCHMARK(BM_ShapeSolve)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond);

// The last circle of the first row held with the first one and the last one, as OpenCV's
// calibration sample holds them.
void BM_CalibrateCameraRO(benchmark::State& state) {
    Views const& views = viewsOf(static_cast<int>(state.range(0)));
    cv::Mat K, dist, newObject;
    std::vector<cv::Mat> rvecs, tvecs;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cv::calibrateCameraRO(views.object, views.image, views.size, 3, K, dist, rvecs, tvecs,
                                                       newObject, cv::CALIB_RATIONAL_MODEL, SolveInput::criteria()));
    }
    setErrors(state, K, views.truth);
}
BENCHMARK(BM_CalibrateCameraRO)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond);

}  // namespace
