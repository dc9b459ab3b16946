// The push paths against the bare OpenCV steps they wrap, on the same rendered 640 x 480 frame,
// with every processed frame delivered as JPEG to a Java listener in an in-process VM; and the
// frames per second the matrix grabber sustains while frames keep arriving.
#include "Calibrator.h"
#include "Log.h"
#include "SampleFrames.h"
#include "TestJavaVM.h"
#include "base64.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>

#include <memory>

namespace {

const cv::Size PATTERN(4, 11);

cv::Mat const& renderedFrame() {
    static const cv::Mat frame = testsupport::webcamFrame(0);
    return frame;
}

// The frame as a client sends it: JPEG of quality 90, Base64.
std::string const& renderedBase64() {
    static const std::string text = [] {
        std::vector<unsigned char> bytes;
        cv::imencode(".jpg", renderedFrame(), bytes, {cv::IMWRITE_JPEG_QUALITY, 90});
        return base64_encode(bytes.data(), static_cast<unsigned>(bytes.size()));
    }();
    return text;
}

// A new lensquire.test.CountingListener; a global reference.
jobject newCountingListener(JNIEnv* env) {
    jclass type = env->FindClass("lensquire/test/CountingListener");
    jobject local = env->NewObject(type, env->GetMethodID(type, "<init>", "()V"));
    jobject listener = env->NewGlobalRef(local);
    env->DeleteLocalRef(local);
    env->DeleteLocalRef(type);
    return listener;
}

long callsOf(JNIEnv* env, jobject listener) {
    jclass type = env->GetObjectClass(listener);
    const jlong calls = env->CallLongMethod(listener, env->GetMethodID(type, "calls", "()J"));
    if (env->ExceptionCheck()) env->ExceptionDescribe();
    env->DeleteLocalRef(type);
    return static_cast<long>(calls);
}

// A calibrator whose processed frames go, as JPEG of the full frame, to a counting listener.
struct ListenedCalibrator {
    ListenedCalibrator() : env(testsupport::jniEnv()), listener(newCountingListener(env)) {
        Log::LOG_LEVEL = 0;
        calibrator = std::make_unique<Calibrator>(PATTERN, 0.02f, Calibrator::MONOCULAR, 640, 480);
        calibrator->RegisterJavaVM(env);
        calibrator->RegisterCalibrationListener(env, listener, 1, 0, 0);
    }
    ~ListenedCalibrator() {
        calibrator.reset();
        env->DeleteGlobalRef(listener);
    }
    long calls() const { return callsOf(env, listener); }

    JNIEnv* env;
    jobject listener;
    std::unique_ptr<Calibrator> calibrator;
};

bool findGrid(cv::Mat const& frame, std::vector<cv::Point2d>& points) {
    return cv::findCirclesGrid(frame, PATTERN, points, cv::CALIB_CB_ASYMMETRIC_GRID, cv::SimpleBlobDetector::create());
}

void BM_Base64PushPath(benchmark::State& state) {
    ListenedCalibrator listened;
    long const before = listened.calls();
    for (auto _ : state) {
        std::string text = renderedBase64();
        listened.calibrator->NextFrameJpegB64(text, 0, listened.env, false);
    }
    if (!listened.calibrator->IsDetected()) state.SkipWithError("target not found");
    if (listened.calls() - before != static_cast<long>(state.iterations())) state.SkipWithError("frames lost");
}

void BM_Base64BareSteps(benchmark::State& state) {
    const std::vector<unsigned char> jpeg = base64_decode(renderedBase64());
    std::vector<cv::Point2d> points;
    std::vector<unsigned char> encoded;
    for (auto _ : state) {
        const cv::Mat frame = cv::imdecode(jpeg, cv::IMREAD_COLOR);
        if (!findGrid(frame, points)) state.SkipWithError("target not found");
        cv::imencode(".jpg", frame, encoded, {cv::IMWRITE_JPEG_QUALITY, 70});
        benchmark::DoNotOptimize(encoded.data());
    }
}

void BM_MatrixPushPath(benchmark::State& state) {
    ListenedCalibrator listened;
    long const before = listened.calls();
    for (auto _ : state) {
        cv::Mat frame = renderedFrame();  // shares the pixels, as the slot does; detection copies
        listened.calibrator->NextFrameRGB(frame, 0, listened.env, false);
    }
    if (!listened.calibrator->IsDetected()) state.SkipWithError("target not found");
    if (listened.calls() - before != static_cast<long>(state.iterations())) state.SkipWithError("frames lost");
}

void BM_MatrixBareSteps(benchmark::State& state) {
    std::vector<cv::Point2d> points;
    std::vector<unsigned char> encoded;
    for (auto _ : state) {
        if (!findGrid(renderedFrame(), points)) state.SkipWithError("target not found");
        cv::imencode(".jpg", renderedFrame(), encoded, {cv::IMWRITE_JPEG_QUALITY, 70});
        benchmark::DoNotOptimize(encoded.data());
    }
}

// A client pushing as fast as it can into the matrix grabber: the grabber processes the newest
// frame each time it is free; "frames" is the rate of frames it delivered.
void BM_MatrixGrabberThroughput(benchmark::State& state) {
    ListenedCalibrator listened;
    listened.calibrator->OpenRGBFrameGrabber();
    long const before = listened.calls();
    for (auto _ : state) {
        cv::Mat frame = renderedFrame();
        listened.calibrator->NextFrameRGB(frame, 0, listened.env, false);
    }
    state.counters["frames"] =
        benchmark::Counter(static_cast<double>(listened.calls() - before), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Base64PushPath)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_Base64BareSteps)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_MatrixPushPath)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_MatrixBareSteps)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_MatrixGrabberThroughput)->UseRealTime()->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
