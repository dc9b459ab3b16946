// The soak: for a given time, calibrators are made and deleted through the facade while frames are
// pushed into them at full rate through both grabbers (Base64 JPEG text and BGR matrices, with the
// grabber threads opened and closed at random), every processed frame going to a Java listener in
// an in-process VM; snapshots are taken, calibrations started, checked and reset; other calibrators
// open and close rendered videos as FFmpeg content and as GStreamer pipelines.
//
// It prints the frames processed, the frames dropped by design (by a grabber's busy flag, or in its
// slot by a newer frame), the calibrations completed and the resident memory at the start, after
// the warm-up and at the end. It exits with 1 on any error (a library error line or anything else
// on standard output, a lost frame, a wrong result, a wait that does not end) and when the resident
// memory after the warm-up grows by more than the bound.
//   lensquire-soak [--seconds N] [--warmup N] [--growth-mib N] [--push-lanes N] [--source-lanes N]
#include "Calibration.h"
#include "CalibratorTestPeer.h"
#include "JSON.h"
#include "Log.h"
#include "PoseModelFiles.h"
#include "RenderedVideo.h"
#include "SampleFrames.h"
#include "StdoutRecorder.h"
#include "TestJavaVM.h"
#include "base64.h"
#include "facade/CalibrationRegistry.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool ADDRESS_SANITIZER = true;
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif

struct Options {
    int seconds = 60;
    int warmup = -1;        // default: a fifth of the run, at most 60 s
    double growthMiB = -1;  // default: 32, and no bound under AddressSanitizer, whose quarantine keeps freed memory
    int pushLanes = 1;
    int sourceLanes = 1;
};

std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        try {
            size_t used = 0;
            if (name == "--growth-mib") {
                options.growthMiB = std::stod(value, &used);
                if (options.growthMiB < 0) return std::nullopt;
            } else {
                int const number = std::stoi(value, &used);
                if (number < 0) return std::nullopt;
                if (name == "--seconds")
                    options.seconds = number;
                else if (name == "--warmup")
                    options.warmup = number;
                else if (name == "--push-lanes")
                    options.pushLanes = number;
                else if (name == "--source-lanes")
                    options.sourceLanes = number;
                else
                    return std::nullopt;
            }
            if (used != value.size()) return std::nullopt;
        } catch (std::exception const&) {
            return std::nullopt;
        }
    }
    if (options.seconds < 1 || options.pushLanes + options.sourceLanes < 1) return std::nullopt;
    if (options.warmup < 0) options.warmup = std::min(60, options.seconds / 5);
    if (options.warmup >= options.seconds) return std::nullopt;
    if (options.growthMiB < 0 && !ADDRESS_SANITIZER) options.growthMiB = 32;
    return options;
}

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// What went wrong, from any thread. The lanes stop at the first failure.
class Failures {
public:
    void add(std::string const& what) {
        std::lock_guard<std::mutex> lock(mutex);
        if (list.size() < 20) list.push_back(what);
        ++total;
        failed = true;
    }
    bool any() const { return failed; }
    std::vector<std::string> firstOnes() const {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex);
        return total;
    }

private:
    mutable std::mutex mutex;
    std::vector<std::string> list;
    size_t total = 0;
    std::atomic<bool> failed{false};
};

struct Totals {
    std::atomic<std::uint64_t> pushedBase64{0}, pushedMatrix{0}, processedPushed{0}, readFromSources{0};
    std::atomic<std::uint64_t> droppedBusy{0}, droppedSlot{0}, leftWaiting{0};
    std::atomic<std::uint64_t> snapshots{0}, calibrationsStarted{0}, calibrationsCompleted{0}, resets{0};
    std::atomic<std::uint64_t> created{0}, deleted{0}, sourcesOpened{0}, sourcesClosed{0}, grabberToggles{0};
};

// The frames pushed: the webcam's varied poses, as BGR matrices and as Base64 JPEG text.
struct PushFrames {
    std::vector<cv::Mat> matrices;
    std::vector<std::string> texts;
};

PushFrames renderPushFrames() {
    testsupport::TargetRenderer const& renderer = testsupport::webcamRenderer();
    PushFrames frames;
    for (testsupport::Pose const& pose : testsupport::variedPoses(renderer.camera(), renderer.layout())) {
        frames.matrices.push_back(renderer.render(pose).image);
        std::vector<unsigned char> jpeg;
        cv::imencode(".jpg", frames.matrices.back(), jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
        frames.texts.push_back(base64_encode(jpeg.data(), static_cast<unsigned>(jpeg.size())));
    }
    return frames;
}

// A lensquire.test.CountingListener, held by a global reference from the thread that made it to
// its end. The class is looked up once, on the main thread.
class CountingListener {
public:
    static void lookUpClass(JNIEnv* env) {
        jclass local = env->FindClass("lensquire/test/CountingListener");
        type = static_cast<jclass>(env->NewGlobalRef(local));
        env->DeleteLocalRef(local);
        constructor = env->GetMethodID(type, "<init>", "()V");
        callsMethod = env->GetMethodID(type, "calls", "()J");
    }

    // A Java exception here is a fault of the soak's own; it is printed, and the soak stops.
    explicit CountingListener(JNIEnv* env) : env(env) {
        jobject local = env->NewObject(type, constructor);
        if (testsupport::javaExceptionPending()) std::abort();
        object = env->NewGlobalRef(local);
        env->DeleteLocalRef(local);
    }
    ~CountingListener() { env->DeleteGlobalRef(object); }
    CountingListener(CountingListener const&) = delete;
    CountingListener& operator=(CountingListener const&) = delete;

    jobject get() const { return object; }
    std::uint64_t calls() const {
        const jlong calls = env->CallLongMethod(object, callsMethod);
        if (testsupport::javaExceptionPending()) std::abort();
        return static_cast<std::uint64_t>(calls);
    }

private:
    static inline jclass type = nullptr;
    static inline jmethodID constructor = nullptr;
    static inline jmethodID callsMethod = nullptr;
    JNIEnv* const env;
    jobject object = nullptr;
};

// Sleeps in short steps until `until`, or until `stop` is set.
void pause(Clock::time_point until, std::atomic<bool> const& stop) {
    while (!stop && Clock::now() < until)
        std::this_thread::sleep_for(std::min<Clock::duration>(20ms, until - Clock::now()));
}

// Waits up to `limit` for `done`; false when it did not come.
template <typename Condition>
bool waitFor(Condition done, std::chrono::seconds limit) {
    auto const deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

constexpr int SNAPSHOTS_PER_CALIBRATION = 8;
constexpr auto SOLVE_LIMIT = 120s;

// One after another: a calibrator made, frames pushed into it by two threads of each kind for a
// few seconds while its grabbers open and close and it collects snapshots and solves, then the
// frames counted and the calibrator deleted.
class PushLane {
public:
    PushLane(int number, PushFrames const& frames, Totals& totals, Failures& failures)
        : frames(frames), totals(totals), failures(failures), random(1000u + number) {}

    void run(Clock::time_point deadline, std::atomic<bool> const& stop) {
        while (!stop && Clock::now() < deadline) cycle(std::min(deadline, Clock::now() + cycleLength()), stop);
    }

private:
    std::chrono::milliseconds cycleLength() { return std::chrono::milliseconds(4000 + random() % 6000); }

    void cycle(Clock::time_point end, std::atomic<bool> const& stop) {
        JNIEnv* env = testsupport::jniEnv();
        testsupport::TargetRenderer const& renderer = testsupport::webcamRenderer();
        int const id =
            Calibration::NewCalibrator(renderer.layout().patternSize.width, renderer.layout().patternSize.height,
                                       static_cast<float>(renderer.layout().hdist), Calibrator::MONOCULAR, 640, 480);
        ++totals.created;
        CountingListener listener(env);
        Calibration::RegisterJavaVM(id, env);
        bool const smaller = random() % 2 == 0;  // the listener's frames resized, or at their own size
        Calibration::RegisterCalibrationListener(id, env, listener.get(), 1, smaller ? 320 : 0, smaller ? 240 : 0);

        std::atomic<bool> pushing{true};
        std::atomic<std::uint64_t> pushed{0};
        std::vector<std::thread> pushers;
        for (size_t i = 0; i < 2; ++i) {
            pushers.emplace_back([&, i] { pushBase64(id, pushing, i * 7, pushed); });
            pushers.emplace_back([&, i] { pushMatrices(id, pushing, i * 7 + 3, pushed); });
        }

        solving = false;
        bool base64Open = false, matrixOpen = false;
        auto nextToggle = Clock::now();
        while (!stop && Clock::now() < end) {
            if (Clock::now() >= nextToggle) {
                toggleGrabbers(id, base64Open, matrixOpen);
                nextToggle = Clock::now() + std::chrono::milliseconds(200 + random() % 1300);
            }
            collectAndSolve(id);
            pause(Clock::now() + 50ms, stop);
        }

        pushing = false;
        for (std::thread& pusher : pushers) pusher.join();
        Calibration::CloseJpegB64FrameGrabber(id);
        Calibration::CloseRGBFrameGrabber(id);
        account(id, pushed, listener);
        // Deleted also while a solve runs: the deletion waits for it.
        if (!Calibration::DeleteCalibrator(id))
            failures.add("DeleteCalibrator refused calibrator " + std::to_string(id));
        ++totals.deleted;
    }

    void pushBase64(int id, std::atomic<bool> const& pushing, size_t first, std::atomic<std::uint64_t>& pushed) {
        JNIEnv* env = testsupport::jniEnv();
        for (size_t i = first; pushing; ++i) {
            std::string text = frames.texts[i % frames.texts.size()];
            Calibration::NextFrameJpegB64(id, text, static_cast<int>(i), env);
            ++pushed;
            ++totals.pushedBase64;
        }
    }

    // A new matrix each time, as a camera delivers: detection draws on what it processes.
    void pushMatrices(int id, std::atomic<bool> const& pushing, size_t first, std::atomic<std::uint64_t>& pushed) {
        JNIEnv* env = testsupport::jniEnv();
        for (size_t i = first; pushing; ++i) {
            cv::Mat frame = frames.matrices[i % frames.matrices.size()].clone();
            Calibration::NextFrameRGB(id, frame, static_cast<int>(i), env);
            ++pushed;
            ++totals.pushedMatrix;
        }
    }

    void toggleGrabbers(int id, bool& base64Open, bool& matrixOpen) {
        if (random() % 2 == 0) {
            base64Open ? Calibration::CloseJpegB64FrameGrabber(id) : Calibration::OpenJpegB64FrameGrabber(id);
            base64Open = !base64Open;
            ++totals.grabberToggles;
        }
        if (random() % 2 == 0) {
            matrixOpen ? Calibration::CloseRGBFrameGrabber(id) : Calibration::OpenRGBFrameGrabber(id);
            matrixOpen = !matrixOpen;
            ++totals.grabberToggles;
        }
    }

    // Takes snapshots of the latest detections; with enough, starts a solve (by either call), and
    // once it has completed checks the result and resets the calibrator.
    void collectAndSolve(int id) {
        if (!solving) {
            JSON reply;
            reply.fromJson(Calibration::AddPicture_Oxa(id));
            if (reply.readString("c") == "success") ++totals.snapshots;
            if (Calibration::GetPictureCount(id) < SNAPSHOTS_PER_CALIBRATION) return;
            model = random() % 2 == 0 ? Calibrator::MODEL_CLASSIC : Calibrator::MODEL_RATIONAL;
            if (random() % 2 == 0) {
                Calibration::Calibrate(id, model);
            } else {
                Calibration::Calibrate_Oxa(id, model);
            }
            ++totals.calibrationsStarted;
            solving = true;
            solveStarted = Clock::now();
            return;
        }
        if (Calibration::GetStatus(id) != Calibrator::STATUS_COMPLETED) {
            if (Clock::now() - solveStarted > SOLVE_LIMIT) {
                failures.add("a calibration did not complete within " + std::to_string(SOLVE_LIMIT.count()) + " s");
                solving = false;
            }
            return;
        }
        ++totals.calibrationsCompleted;
        checkResult(id);
        Calibration::ResetCalibrator(id);
        ++totals.resets;
        if (Calibration::GetStatus(id) != Calibrator::STATUS_NOT_READY || Calibration::GetPictureCount(id) != 0)
            failures.add("a reset left status " + std::to_string(Calibration::GetStatus(id)) + " and " +
                         std::to_string(Calibration::GetPictureCount(id)) + " snapshots");
        solving = false;
    }

    // The solved focal lengths against the rendering camera's.
    void checkResult(int id) {
        cv::Matx33d const& truth = testsupport::webcamRenderer().camera().K;
        JSON result;
        result.fromJson(Calibration::GetCalibrationJSON(id, false, ""));
        const cv::Mat K = result.readMat("cameraMatrix");
        float const rms = Calibration::GetError(id);
        std::ostringstream problem;
        if (K.rows != 3 || K.cols != 3 || K.type() != CV_64F) {
            problem << "a completed calibration has no 3 x 3 camera matrix";
        } else if (std::abs(K.at<double>(0, 0) / truth(0, 0) - 1) > 0.03 ||
                   std::abs(K.at<double>(1, 1) / truth(1, 1) - 1) > 0.03) {
            problem << "model " << model << " solved fx " << K.at<double>(0, 0) << ", fy " << K.at<double>(1, 1)
                    << " against " << truth(0, 0) << ", " << truth(1, 1);
        } else if (!(rms > 0 && rms < 1)) {
            problem << "model " << model << " solved with RMS " << rms;
        }
        if (!problem.str().empty()) failures.add(problem.str());
    }

    // Once the grabber threads have ended, every pushed frame was processed and delivered, dropped
    // by design, or is still waiting in a slot (pushed as a close came in).
    void account(int id, std::uint64_t pushed, CountingListener const& listener) {
        Calibration::Lease calibrator(id);
        if (!calibrator) {
            failures.add("calibrator " + std::to_string(id) + " went missing");
            return;
        }
        FrameGrabber<std::string>& base64 = CalibratorTestPeer::jpegGrabber(*calibrator);
        FrameGrabber<cv::Mat>& matrix = CalibratorTestPeer::rgbGrabber(*calibrator);
        base64.waitUntilEnded();
        matrix.waitUntilEnded();
        const std::uint64_t processed = listener.calls();
        const std::uint64_t busy = base64.drops().busy + matrix.drops().busy;
        const std::uint64_t slot = base64.drops().slot + matrix.drops().slot;
        const std::uint64_t waiting = (base64.hasWaitingFrame() ? 1 : 0) + (matrix.hasWaitingFrame() ? 1 : 0);
        totals.processedPushed += processed;
        totals.droppedBusy += busy;
        totals.droppedSlot += slot;
        totals.leftWaiting += waiting;
        if (processed + busy + slot + waiting != pushed) {
            std::ostringstream problem;
            problem << "calibrator " << id << ": " << pushed << " frames pushed, " << processed << " processed, "
                    << busy << " dropped busy, " << slot << " dropped in the slot, " << waiting << " waiting";
            failures.add(problem.str());
        }
    }

    PushFrames const& frames;
    Totals& totals;
    Failures& failures;
    std::mt19937 random;
    bool solving = false;
    int model = Calibrator::MODEL_CLASSIC;
    Clock::time_point solveStarted;
};

// The rendered poses as a Motion JPEG video, played once by GStreamer and as an FFmpeg concat list
// of repeats, so that the FFmpeg reads last a while.
struct SourceFiles {
    explicit SourceFiles(PushFrames const& frames) {
        testsupport::writeVideo(video, frames.matrices);
        repeated = testsupport::repeatedVideo(video, frames.matrices.size(), 40ms, 30s);
    }
    std::string pipeline() const { return "filesrc location=" + video + " ! decodebin ! videoconvert ! appsink"; }

    testsupport::ScratchDirectory directory;
    const std::string video = directory.file("poses.avi");
    std::string repeated;
};

// One after another: a calibrator made, a video opened on it as FFmpeg content (from a random
// starting frame) or as a GStreamer pipeline, read for a moment, closed, and the calibrator deleted.
class SourceLane {
public:
    SourceLane(int number, SourceFiles const& files, Totals& totals, Failures& failures)
        : files(files), totals(totals), failures(failures), random(2000u + number) {}

    void run(Clock::time_point deadline, std::atomic<bool> const& stop) {
        while (!stop && Clock::now() < deadline) cycle(deadline, stop);
    }

private:
    void cycle(Clock::time_point deadline, std::atomic<bool> const& stop) {
        JNIEnv* env = testsupport::jniEnv();
        int const id = Calibration::NewCalibrator(4, 11, 0.02f, Calibrator::MONOCULAR, 640, 480);
        ++totals.created;
        CountingListener listener(env);
        Calibration::RegisterJavaVM(id, env);
        Calibration::RegisterCalibrationListener(id, env, listener.get(), random() % 2, 0, 0);

        bool const gstreamer = random() % 2 == 0;
        bool opened;
        std::string what;
        if (gstreamer) {
            what = files.pipeline();
            opened = Calibration::OpenGstreamerPipe(id, what);
        } else {
            what = files.repeated + " startingFrame=" + std::to_string(random() % 20);
            opened = Calibration::OpenFFmpegContent(id, what);
        }
        if (opened) {
            ++totals.sourcesOpened;
            pause(std::min(deadline, Clock::now() + std::chrono::milliseconds(500 + random() % 2000)), stop);
            if (!waitFor([&] { return listener.calls() > 0; }, 20s)) failures.add("no frame was read from " + what);
            gstreamer ? Calibration::CloseGstreamerPipe(id) : Calibration::CloseFFmpegContent(id);
            ++totals.sourcesClosed;
            totals.readFromSources += listener.calls();  // the closes wait until the reader has ended
        } else {
            failures.add("could not open " + what);
        }
        if (!Calibration::DeleteCalibrator(id))
            failures.add("DeleteCalibrator refused calibrator " + std::to_string(id));
        ++totals.deleted;
    }

    SourceFiles const& files;
    Totals& totals;
    Failures& failures;
    std::mt19937 random;
};

struct MemoryFigures {
    double start = 0, afterWarmup = 0, end = 0, peakAfterWarmup = 0;
};

std::string mib(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", value);
    return text;
}

void printReport(std::ostream& out, Options const& options, Totals const& totals, MemoryFigures const& memory,
                 bool memoryTooHigh, Failures const& failures, double seconds) {
    char duration[64];
    std::snprintf(duration, sizeof duration, "%.0f s", seconds);
    out << "Soak of " << duration << " (warm-up " << options.warmup << " s): " << options.pushLanes
        << " pushing lane(s), " << options.sourceLanes << " source lane(s)\n";
    out << "Frames pushed:         " << totals.pushedBase64 + totals.pushedMatrix << " (Base64 " << totals.pushedBase64
        << ", matrix " << totals.pushedMatrix << ")\n";
    out << "Frames processed:      " << totals.processedPushed + totals.readFromSources << " (pushed "
        << totals.processedPushed << ", read from sources " << totals.readFromSources
        << "), each delivered to the Java listener\n";
    out << "Frames dropped:        " << totals.droppedBusy + totals.droppedSlot << " (busy flag " << totals.droppedBusy
        << ", slot " << totals.droppedSlot << "), and " << totals.leftWaiting
        << " left waiting in a slot at a grabber's close\n";
    out << "Snapshots taken:       " << totals.snapshots << "\n";
    out << "Calibrations:          " << totals.calibrationsStarted << " started, " << totals.calibrationsCompleted
        << " completed and checked, " << totals.resets << " reset\n";
    out << "Calibrators:           " << totals.created << " created, " << totals.deleted << " deleted; "
        << totals.grabberToggles << " grabber opens and closes\n";
    out << "Sources:               " << totals.sourcesOpened << " opened, " << totals.sourcesClosed << " closed\n";
    out << "Resident memory:       start " << mib(memory.start) << ", after warm-up " << mib(memory.afterWarmup)
        << ", end " << mib(memory.end) << " (peak after warm-up " << mib(memory.peakAfterWarmup) << "; ";
    if (options.growthMiB >= 0) {
        out << "bound: after warm-up + " << mib(options.growthMiB) << ")\n";
    } else {
        out << "no bound: AddressSanitizer keeps freed memory in quarantine)\n";
    }
    out << "Errors:                " << failures.count() << "\n";
    for (std::string const& failure : failures.firstOnes()) out << "  " << failure << "\n";
    if (memoryTooHigh) out << "  resident memory grew beyond the bound after the warm-up\n";
    out << (failures.any() || memoryTooHigh ? "SOAK FAILED" : "Soak passed") << std::endl;
}

// The library's log and the Java VM's warnings go to standard output; at error level anything
// there is a fault. Keeps the lines apart from the report and counts them as failures.
void collectLogLines(testsupport::StdoutRecorder const& recorder, Failures& failures) {
    std::istringstream lines(recorder.text());
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty()) failures.add("on standard output: " + line);
    }
}

// GStreamer sets signal handlers of its own while it first loads its plugins; done after the VM
// started, the VM's check of its handlers (-Xcheck:jni) reports them as changed. An app loads the
// VM first, but only this check minds, so the soak lets GStreamer load first.
void loadGStreamerBeforeTheVM(std::string const& pipeline) {
    cv::VideoCapture capture(pipeline, cv::CAP_GSTREAMER);
    cv::Mat frame;
    while (capture.read(frame)) {
    }
}

// The VM's heap is committed whole and touched as the VM starts, so that its pages becoming
// resident one by one as the heap is first used (over a minute or more) neither hides nor mimics
// growth of the native side. Its size stays bounded by the test VM's -Xmx.
void keepJavaHeapResident() {
    char const* given = std::getenv("JAVA_TOOL_OPTIONS");
    std::string options = given == nullptr ? "" : std::string(given) + " ";
    options += "-Xms256m -XX:+AlwaysPreTouch";
    setenv("JAVA_TOOL_OPTIONS", options.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> parsed = parseOptions(argc, argv);
    if (!parsed) {
        std::cerr << "Usage: lensquire-soak [--seconds N] [--warmup N] [--growth-mib M] [--push-lanes N] "
                     "[--source-lanes N]\n"
                     "  Defaults: 60 s, warm-up a fifth of the run (at most 60 s), bound 32 MiB (none under\n"
                     "  AddressSanitizer), 1 pushing lane, 1 source lane.\n";
        return 2;
    }
    Options const& options = *parsed;

    Calibration::SetLogLevel(Log::LEVEL_ERROR);
    const PushFrames frames = renderPushFrames();
    const SourceFiles files(frames);
    loadGStreamerBeforeTheVM(files.pipeline());
    keepJavaHeapResident();
    JNIEnv* env = testsupport::jniEnv();
    CountingListener::lookUpClass(env);

    Totals totals;
    Failures failures;
    MemoryFigures memory;
    bool memoryTooHigh = false;
    double seconds = 0;
    {
        testsupport::StdoutRecorder recorder;
        memory.start = residentMiB();  // with the VM started and the frames rendered
        auto const start = Clock::now();
        auto const deadline = start + std::chrono::seconds(options.seconds);
        std::atomic<bool> stop{false};
        std::vector<std::thread> lanes;
        for (int i = 0; i < options.pushLanes; ++i) {
            lanes.emplace_back([&, i] { PushLane(i, frames, totals, failures).run(deadline, stop); });
        }
        for (int i = 0; i < options.sourceLanes; ++i) {
            lanes.emplace_back([&, i] { SourceLane(i, files, totals, failures).run(deadline, stop); });
        }

        // Sampled each second while the lanes run; "end" is the last sample before they stop.
        auto const warmedUp = start + std::chrono::seconds(options.warmup);
        bool warm = false;
        long samples = 0;
        for (auto next = start + 1s; Clock::now() < deadline && !failures.any(); next += 1s) {
            pause(std::min(next, deadline), stop);
            double const now = residentMiB();
            if (!warm && Clock::now() >= warmedUp) {
                warm = true;
                memory.afterWarmup = memory.peakAfterWarmup = now;
            }
            if (warm) memory.peakAfterWarmup = std::max(memory.peakAfterWarmup, now);
            memory.end = now;
            if (++samples % 60 == 0) {
                std::cerr << "[" << samples << " s] resident " << mib(now) << ", frames processed "
                          << totals.processedPushed + totals.readFromSources << ", calibrations "
                          << totals.calibrationsCompleted << std::endl;
            }
            if (warm && options.growthMiB >= 0 && now > memory.afterWarmup + options.growthMiB) {
                memoryTooHigh = true;
                break;
            }
        }
        stop = true;
        for (std::thread& lane : lanes) lane.join();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        collectLogLines(recorder, failures);
    }
    if (memory.afterWarmup == 0) memory.afterWarmup = memory.peakAfterWarmup = memory.end;
    printReport(std::cout, options, totals, memory, memoryTooHigh, failures, seconds);
    return failures.any() || memoryTooHigh ? 1 : 0;
}
