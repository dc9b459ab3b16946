// The Java bridge's raw frame push against the native one: a rendered 640 x 480 frame as NV21
// bytes pushed from Java through nNextFrame (copied out of the Java array, converted to BGR, then
// pushed), and the same frame as a BGR matrix pushed natively through the facade. Both are
// detected and delivered as JPEG to a Java listener, in the in-process VM of the Java test support.
// Beside them, in the same run, their bare OpenCV floors: the conversion alone, and the conversion,
// grid search and encoding alone. And the latency of nNextFrame as an app without the grabber
// sees it: the frames of a rendered hand-held video pushed as NV21 at 30 frames per second from
// the benchmark thread, each call timed; p50 and p99 of the calls, and the share of calls longer
// than the 33 ms a frame has.
#include "AsymmetricGrid.h"
#include "Calibration.h"
#include "HandHeldVideo.h"
#include "Log.h"
#include "RawFrame.h"
#include "SampleFrames.h"
#include "TestJavaVM.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// The frame as NV21 bytes (Y plane, then interleaved V, U), and the BGR matrix they decode to.
struct Frames {
    std::vector<unsigned char> nv21;
    cv::Mat bgr;
};

Frames toNV21(cv::Mat const& image) {
    Frames f;
    cv::Mat i420;
    cv::cvtColor(image, i420, cv::COLOR_BGR2YUV_I420);
    const size_t luma = 640 * 480, quarter = luma / 4;
    f.nv21.assign(i420.datastart, i420.datastart + luma);
    for (size_t i = 0; i < quarter; ++i) {
        f.nv21.push_back(i420.datastart[luma + quarter + i]);
        f.nv21.push_back(i420.datastart[luma + i]);
    }
    cv::cvtColor(cv::Mat(720, 640, CV_8UC1, f.nv21.data()), f.bgr, cv::COLOR_YUV2BGR_NV21);
    return f;
}

Frames const& frames() {
    static const Frames made = toNV21(testsupport::webcamFrame(0));
    return made;
}

void fail(char const* what) {
    testsupport::javaExceptionPending();
    std::fprintf(stderr, "BridgeBench: %s\n", what);
    std::abort();
}

// The SDK class, loaded by the VM from the built library (already in this process).
jclass sdkClass(JNIEnv* env) {
    static jclass type = [env] {
        jclass system = env->FindClass("java/lang/System");
        jmethodID setProperty =
            env->GetStaticMethodID(system, "setProperty", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;");
        env->CallStaticObjectMethod(system, setProperty, env->NewStringUTF("lensquire.library.path"),
                                    env->NewStringUTF(LENSQUIRE_LIBRARY_FILE));
        jclass local = env->FindClass("com/vestrano/harrowpine/sdk/Calibration");
        if (local == nullptr) fail("the SDK class did not load");
        return static_cast<jclass>(env->NewGlobalRef(local));
    }();
    return type;
}

// A calibrator made through the SDK class, with a counting listener receiving full-size JPEG frames.
struct ListenedCalibrator {
    explicit ListenedCalibrator(JNIEnv* env) : env(env), type(sdkClass(env)) {
        Log::LOG_LEVEL = 0;
        jmethodID create = env->GetStaticMethodID(type, "nNewCalibrator", "(IIFIII)I");
        id = env->CallStaticIntMethod(type, create, 4, 11, 0.02f, 0, 640, 480);
        jclass counting = env->FindClass("lensquire/test/CountingListener");
        listener = env->NewObject(counting, env->GetMethodID(counting, "<init>", "()V"));
        jmethodID registerListener = env->GetStaticMethodID(
            type, "nRegisterCalibrationListener", "(ILcom/vestrano/harrowpine/sdk/JNICalibrationListener;ZII)V");
        env->CallStaticVoidMethod(type, registerListener, id, listener, JNI_TRUE, 0, 0);
        if (env->ExceptionCheck()) fail("the calibrator could not be set up");
    }
    ~ListenedCalibrator() { Calibration::DeleteCalibrator(id); }
    long calls() const {
        jclass counting = env->GetObjectClass(listener);
        return static_cast<long>(env->CallLongMethod(listener, env->GetMethodID(counting, "calls", "()J")));
    }

    JNIEnv* env;
    jclass type;
    int id = -1;
    jobject listener;
};

void BM_BridgeNextFrameNV21(benchmark::State& state) {
    JNIEnv* env = testsupport::jniEnv();
    env->PushLocalFrame(16);
    ListenedCalibrator listened(env);
    std::vector<unsigned char> const& nv21 = frames().nv21;
    jbyteArray data = env->NewByteArray(static_cast<jsize>(nv21.size()));
    env->SetByteArrayRegion(data, 0, static_cast<jsize>(nv21.size()), reinterpret_cast<jbyte const*>(nv21.data()));
    jstring format = env->NewStringUTF("NV21");
    jmethodID nextFrame = env->GetStaticMethodID(listened.type, "nNextFrame", "(I[BIILjava/lang/String;I)V");
    long const before = listened.calls();
    for (auto _ : state) env->CallStaticVoidMethod(listened.type, nextFrame, listened.id, data, 640, 480, format, 1);
    if (env->ExceptionCheck() || listened.calls() - before != static_cast<long>(state.iterations()))
        state.SkipWithError("not every frame reached the listener");
    env->PopLocalFrame(nullptr);
}

void BM_NativePushBGR(benchmark::State& state) {
    JNIEnv* env = testsupport::jniEnv();
    env->PushLocalFrame(16);
    ListenedCalibrator listened(env);
    long const before = listened.calls();
    for (auto _ : state) {
        // Detection draws its overlay into the pushed matrix: each push gets the clean frame.
        state.PauseTiming();
        cv::Mat bgr = frames().bgr.clone();
        state.ResumeTiming();
        Calibration::NextFrameRGB(listened.id, bgr, 1, env);
    }
    if (listened.calls() - before != static_cast<long>(state.iterations()))
        state.SkipWithError("not every frame reached the listener");
    env->PopLocalFrame(nullptr);
}

constexpr size_t VIDEO_FRAMES = 120;

void BM_BridgeNextFrameNV21At30Fps(benchmark::State& state) {
    static const std::vector<Frames> video = [] {
        std::vector<Frames> all;
        for (cv::Mat const& frame : testsupport::handHeldVideo(VIDEO_FRAMES, 31)) all.push_back(toNV21(frame));
        return all;
    }();
    using Clock = std::chrono::steady_clock;
    JNIEnv* env = testsupport::jniEnv();
    env->PushLocalFrame(static_cast<jint>(VIDEO_FRAMES) + 16);
    ListenedCalibrator listened(env);
    std::vector<jbyteArray> arrays;
    for (Frames const& frame : video) {
        jbyteArray data = env->NewByteArray(static_cast<jsize>(frame.nv21.size()));
        env->SetByteArrayRegion(data, 0, static_cast<jsize>(frame.nv21.size()),
                                reinterpret_cast<jbyte const*>(frame.nv21.data()));
        arrays.push_back(data);
    }
    jstring format = env->NewStringUTF("NV21");
    jmethodID nextFrame = env->GetStaticMethodID(listened.type, "nNextFrame", "(I[BIILjava/lang/String;I)V");

    const std::chrono::nanoseconds period(1000000000 / 30);
    std::vector<double> latencies;
    Clock::time_point slot = Clock::now();
    size_t next = 0;
    for (auto _ : state) {
        std::this_thread::sleep_until(slot);
        const Clock::time_point start = Clock::now();
        env->CallStaticVoidMethod(listened.type, nextFrame, listened.id, arrays[next % arrays.size()], 640, 480, format,
                                  static_cast<jint>(next));
        double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        latencies.push_back(seconds * 1e3);
        ++next;
        slot = std::max(slot + period, start);  // a late frame does not make the next ones hurry
    }
    std::sort(latencies.begin(), latencies.end());
    auto const at = [&](double share) { return latencies[static_cast<size_t>(share * (latencies.size() - 1))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["over_33ms"] = static_cast<double>(std::count_if(latencies.begin(), latencies.end(),
                                                                    [](double ms) { return ms > 1000.0 / 30; })) /
                                  static_cast<double>(latencies.size());
    if (env->ExceptionCheck()) state.SkipWithError("nNextFrame raised an exception");
    env->PopLocalFrame(nullptr);
}

// The bridge's own work alone: the frame decoded from its NV21 bytes.
void BM_DecodeNV21(benchmark::State& state) {
    std::vector<unsigned char> const& nv21 = frames().nv21;
    for (auto _ : state)
        benchmark::DoNotOptimize(RawFrame::toBGR(nv21.data(), static_cast<int>(nv21.size()), 640, 480, "NV21"));
}

// Its OpenCV floor: the same bytes converted by cv::cvtColor alone.
void BM_BareCvtColorNV21(benchmark::State& state) {
    std::vector<unsigned char> const& nv21 = frames().nv21;
    cv::Mat bgr;
    for (auto _ : state) {
        cv::cvtColor(cv::Mat(720, 640, CV_8UC1, const_cast<unsigned char*>(nv21.data())), bgr, cv::COLOR_YUV2BGR_NV21);
        benchmark::DoNotOptimize(bgr.data);
    }
}

// The bridge's whole push in bare OpenCV steps: the bytes converted, the grid searched with a new
// default blob detector, the frame encoded as the listener gets it.
void BM_NV21BareSteps(benchmark::State& state) {
    std::vector<unsigned char> const& nv21 = frames().nv21;
    cv::Mat bgr;
    std::vector<cv::Point2d> points;
    std::vector<unsigned char> encoded;
    for (auto _ : state) {
        cv::cvtColor(cv::Mat(720, 640, CV_8UC1, const_cast<unsigned char*>(nv21.data())), bgr, cv::COLOR_YUV2BGR_NV21);
        if (!cv::findCirclesGrid(bgr, AsymmetricGrid::PATTERN_SIZE, points, cv::CALIB_CB_ASYMMETRIC_GRID,
                                 cv::SimpleBlobDetector::create()))
            state.SkipWithError("target not found");
        cv::imencode(".jpg", bgr, encoded, {cv::IMWRITE_JPEG_QUALITY, 70});
        benchmark::DoNotOptimize(encoded.data());
    }
}

}  // namespace

BENCHMARK(BM_BareCvtColorNV21)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NV21BareSteps)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecodeNV21)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NativePushBGR)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_BridgeNextFrameNV21At30Fps)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2 * VIDEO_FRAMES);
BENCHMARK(BM_BridgeNextFrameNV21)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);
