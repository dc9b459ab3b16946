// Facade registry: creation, lookup and deletion of calibrators, the forwarding operations, and the
// process-wide switches.
#include "Calibration.h"

#include "JavaListener.h"
#include "Log.h"
#include "facade/CalibrationRegistry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <thread>

namespace Calibration {

namespace {

// Never destroyed: a thread that outlives the exit work (see retireAllAtExit) may still look a
// calibrator up or return one.
State& state = *new State;

// The calls of this thread inside the calibrator (a listener called back from a calibrator may
// call the facade again); the caller holds state.mutex.
long callsOfThisThreadInsideLocked(Calibrator const* calibrator) {
    auto const calls = state.callsInside.equal_range(calibrator);
    return std::count_if(calls.first, calls.second,
                         [](auto const& call) { return call.second == std::this_thread::get_id(); });
}

// Every copy of a registered calibrator's pointer is made and dropped under state.mutex, so its use
// count there is exact: the registry's or the deletion's own, plus one per call inside it. Waits
// until only this thread's own calls remain, then drops the reference outside the lock. The
// calibrator is destroyed here, or, when this thread is itself inside one of its calls, when the
// outermost of those returns.
void retireLocked(std::unique_lock<std::mutex>& lock, std::shared_ptr<Calibrator> calibrator);

// A calibrator is never destroyed on one of its own threads (a listener called on its reader or
// grabber deleting it), which its destruction waits for: a thread of its own retires it, and the
// calling thread goes back to its frame at once. The exit hook waits for these threads too.
void retireOnThreadOfItsOwnLocked(std::shared_ptr<Calibrator> calibrator) {
    ++state.releasesRunning;
    auto release = [calibrator = std::move(calibrator)]() mutable {
        {
            std::unique_lock<std::mutex> lock(state.mutex);
            retireLocked(lock, std::move(calibrator));
        }
        std::lock_guard<std::mutex> lock(state.mutex);
        --state.releasesRunning;
        state.releaseEnded.notify_all();
    };
    try {
        std::thread(std::move(release)).detach();
    } catch (std::exception const& e) {
        --state.releasesRunning;
        Log::error("A deleted calibrator could not be released: %s", e.what());
    }
}

void retireLocked(std::unique_lock<std::mutex>& lock, std::shared_ptr<Calibrator> calibrator) {
    long const ownCalls = callsOfThisThreadInsideLocked(calibrator.get());
    state.callReturned.wait(lock, [&] { return calibrator.use_count() == 1 + ownCalls; });
    lock.unlock();
    calibrator.reset();
}

// At program exit the calibrators still registered are destroyed, which ends their reader, grabber
// and solve threads before the library's static objects go. From then on no listener is called:
// the Java VM is going (System.exit, or a Java main that returned), and a thread that enters it
// waits for ever. The destruction runs on a thread of its own with a time limit, so that one whose
// threads cannot end (a listener call caught in the exiting VM, a read the source does not answer)
// does not keep the process from ending; a calibrator such a thread still uses is left in place.
constexpr std::chrono::seconds EXIT_LIMIT{3};

// Set when the exit begins: a call on a calibrator the exit has destroyed is no fault of the app's.
std::atomic<bool> exiting{false};
// The Java VM's hook has retired the calibrators, or left them after EXIT_LIMIT: the process's own
// exit hook does not wait for them a second time.
std::atomic<bool> retiredForExit{false};

// Each calibrator is asked to stop its reader and grabbers before the wait for the calls inside it,
// so that an open in progress returns at once.
void retireAll() {
    std::unique_lock<std::mutex> lock(state.mutex);
    while (!state.calibrators.empty()) {
        std::shared_ptr<Calibrator> calibrator = std::move(state.calibrators.begin()->second);
        state.calibrators.erase(state.calibrators.begin());
        lock.unlock();
        calibrator->beginRetirement();
        lock.lock();
        retireLocked(lock, std::move(calibrator));
        lock.lock();
    }
    state.releaseEnded.wait(lock, [] { return state.releasesRunning == 0; });
}

// Runs retireAll on a thread of its own and waits for it at most EXIT_LIMIT.
void retireAllWithinExitLimit() {
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.calibrators.empty() && state.releasesRunning == 0) return;
    }
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    try {
        std::thread([ended] {
            try {
                retireAll();
            } catch (...) {
            }
            ended->set_value();
        }).detach();
    } catch (std::exception const&) {
        return;
    }
    if (done.wait_for(EXIT_LIMIT) != std::future_status::ready) {
        Log::error("Calibrators still registered at exit did not end within %d s.",
                   static_cast<int>(EXIT_LIMIT.count()));
    }
}

void retireAllAtExit() {
    exiting = true;
    JavaListener::beginProcessExit();
    if (retiredForExit) return;
    retireAllWithinExitLimit();
}

// Registered with the first creation, after every static object of the library exists, so it runs
// before any of them is destroyed. OpenCV creates some of its own on first use (the thread pool of
// its parallel loops, the image codecs, the capture back ends), which the reader and the grabbers
// would use while they are destroyed: they are brought into being first.
void registerExitHookLocked() {
    static bool registered = false;
    if (registered) return;
    Calibrator::prepareLibraryStatics();
    registered = std::atexit(retireAllAtExit) == 0;
}

}  // namespace

Lease::Lease(int id) : Lease(id, false) {}

Lease::Lease(int id, bool quiet) {
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        auto const entry = state.calibrators.find(id);
        if (entry != state.calibrators.end()) {
            calibrator = entry->second;
            state.callsInside.emplace(calibrator.get(), std::this_thread::get_id());
            return;
        }
    }
    if (!quiet && !exiting) Log::error("Element %d does not exist.", id);
}

// The last reference (after a deletion from inside this call) is dropped outside the lock, since
// destroying a calibrator waits for its threads.
Lease::~Lease() {
    if (!calibrator) return;
    std::shared_ptr<Calibrator> last;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        auto const calls = state.callsInside.equal_range(calibrator.get());
        state.callsInside.erase(std::find_if(
            calls.first, calls.second, [](auto const& call) { return call.second == std::this_thread::get_id(); }));
        if (calibrator.use_count() != 1) {
            calibrator.reset();
        } else if (calibrator->runsOnOwnThread()) {
            retireOnThreadOfItsOwnLocked(std::move(calibrator));
        } else {
            last = std::move(calibrator);
        }
    }
    state.callReturned.notify_all();
}

// Registry

// The largest working frame: an 8K UHD frame's pixels, in either orientation.
constexpr long long MAX_WORKING_SIDE = 7680;
constexpr long long MAX_WORKING_PIXELS = 7680LL * 4320LL;

std::string creationRefusal(int patternWidth, int patternHeight, float hdist, int mode, int imgWidth, int imgHeight) {
    char line[200];
    if (patternWidth <= 0 || patternHeight <= 0) {
        std::snprintf(line, sizeof line, "Cannot create a calibrator: the pattern size %d x %d is not positive.",
                      patternWidth, patternHeight);
    } else if (!(std::isfinite(hdist) && hdist > 0.0f)) {
        std::snprintf(line, sizeof line,
                      "Cannot create a calibrator: the grid unit %g is not a positive finite number.",
                      static_cast<double>(hdist));
    } else if (mode != Calibrator::MONOCULAR && mode != Calibrator::STEREO) {
        std::snprintf(line, sizeof line, "Cannot create a calibrator: mode %d is neither MONOCULAR (0) nor STEREO (1).",
                      mode);
    } else if (imgWidth <= 0 || imgHeight <= 0 || imgWidth > MAX_WORKING_SIDE || imgHeight > MAX_WORKING_SIDE ||
               static_cast<long long>(imgWidth) * imgHeight > MAX_WORKING_PIXELS) {
        std::snprintf(line, sizeof line,
                      "Cannot create a calibrator: the working size %d x %d is not positive or holds more pixels "
                      "than 7680 x 4320.",
                      imgWidth, imgHeight);
    } else {
        return {};
    }
    return line;
}

std::string modelRefusal(int model) {
    if (model == Calibrator::MODEL_CLASSIC || model == Calibrator::MODEL_RATIONAL || model == Calibrator::MODEL_FULL) {
        return {};
    }
    char line[160];
    std::snprintf(line, sizeof line,
                  "Cannot calibrate: %d is no distortion model (MODEL_CLASSIC 10, MODEL_RATIONAL 20, MODEL_FULL 30).",
                  model);
    return line;
}

int NewCalibrator(int const& patternWidth, int const& patternHeight, float const& hdist, int const& mode,
                  int const& imgWidth, int const& imgHeight) {
    const std::string refusal = creationRefusal(patternWidth, patternHeight, hdist, mode, imgWidth, imgHeight);
    if (!refusal.empty()) {
        Log::error("%s", refusal.c_str());
        return -1;
    }
    auto calibrator =
        std::make_shared<Calibrator>(cv::Size(patternWidth, patternHeight), hdist, mode, imgWidth, imgHeight);
    std::lock_guard<std::mutex> lock(state.mutex);
    registerExitHookLocked();
    int const id = state.nextId++;
    state.calibrators.emplace(id, std::move(calibrator));
    return id;
}

// The calibrator is asked to stop its reader and grabbers first, outside the registry's lock, so
// that the calls inside it (an open waiting for its source) return at once.
bool DeleteCalibrator(int const& id) {
    std::shared_ptr<Calibrator> calibrator;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        auto const entry = state.calibrators.find(id);
        if (entry != state.calibrators.end()) {
            calibrator = std::move(entry->second);
            state.calibrators.erase(entry);
        }
    }
    if (!calibrator) {
        if (!exiting) Log::error("Element %d does not exist.", id);
        return false;
    }
    calibrator->EndSolves();  // a running solve, even one inside a call, stops before the wait
    calibrator->beginRetirement();
    std::unique_lock<std::mutex> lock(state.mutex);
    if (calibrator->runsOnOwnThread()) {
        retireOnThreadOfItsOwnLocked(std::move(calibrator));
    } else {
        retireLocked(lock, std::move(calibrator));
    }
    return true;
}

bool IsRegistered(int const& id) {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.calibrators.count(id) != 0;
}

void RetireAllForVmExit() {
    exiting = true;
    JavaListener::stopDeliveries();
    retireAllWithinExitLimit();
    retiredForExit = true;
}

bool exist(int const& id) { return static_cast<bool>(Lease(id)); }

void ResetCalibrator(int const& id) {
    if (Lease calibrator{id}) calibrator->Reset();
}

// Detection switches

bool IsDetected(int const& id) {
    Lease calibrator(id);
    return calibrator && calibrator->IsDetected();
}

void SetFlip(int const& id, bool flip) {
    if (Lease calibrator{id}) calibrator->SetFlipImage(flip);
}

bool GetFlip(int const& id) {
    Lease calibrator(id);
    return calibrator && calibrator->GetFlipImage();
}

// Guided capture

bool StartAssistant(int const& id, std::string const& modelPath) {
    Lease calibrator(id);
    if (!calibrator) return false;
    calibrator->EnableAssistant(modelPath);
    return true;
}

bool StopAssistant(int const& id) {
    Lease calibrator(id);
    if (!calibrator) return false;
    calibrator->DisableAssistant();
    return true;
}

int GetAssistantGoal(int const& id) {
    Lease calibrator(id);
    return calibrator ? calibrator->GetAssistantGoal() : -3;
}

// Snapshots

bool AddPicture(int const& id) {
    Lease calibrator(id);
    return calibrator && calibrator->AddPoints();
}

bool AddStereoPicture(int const& id) {
    Lease calibrator(id);
    return calibrator && calibrator->AddStereoPoints();
}

int GetPictureCount(int const& id) {
    Lease calibrator(id);
    return calibrator ? calibrator->GetNumberOfRecords() : -2;
}

// Solves

// An unknown model is refused before anything else (an unknown identifier included is reported
// first by the lease).
void Calibrate(int const& id, int model) {
    Lease calibrator(id);
    if (!calibrator) return;
    const std::string refusal = modelRefusal(model);
    if (!refusal.empty()) {
        Log::error("%s", refusal.c_str());
        return;
    }
    calibrator->ComputeCalibrationMultithread(model);
}

void CalibrateStereo(int const& id, std::string const& leftResult, std::string const& rightResult, int model) {
    Lease calibrator(id);
    if (!calibrator) return;
    const std::string refusal = modelRefusal(model);
    if (!refusal.empty()) {
        Log::error("%s", refusal.c_str());
        return;
    }
    calibrator->ComputeCalibrationStereo(leftResult, rightResult, model, false);
}

bool CancelCalibration(int const& id) {
    Lease calibrator(id);
    return calibrator && calibrator->CancelSolve();
}

// Status and results

int GetStatus(int const& id) {
    Lease calibrator(id);
    return calibrator ? calibrator->GetStatus() : -1;
}

float GetError(int const& id) {
    Lease calibrator(id);
    return calibrator ? calibrator->GetRMS() : -2.0f;
}

std::string GetCalibrationJSON(int const& id, bool toFile, std::string const& path) {
    Lease calibrator(id);
    return calibrator ? calibrator->SaveResult(toFile, path) : std::string();
}

// Frame sources

bool OpenNativeCamera(int const& id, int index, int width, int height, int fps, int splitSelect) {
    Lease calibrator(id);
    return calibrator && calibrator->OpenNativeCamera(index, width, height, fps, splitSelect);
}

void CloseNativeCamera(int const& id) {
    if (Lease calibrator{id}) calibrator->CloseNativeCamera();
}

bool OpenNativeStereoCamera(int const& id, int leftIndex, int rightIndex, int width, int height, int fps) {
    Lease calibrator(id);
    return calibrator && calibrator->OpenNativeStereoCamera(leftIndex, rightIndex, width, height, fps);
}

void CloseStereoNativeCamera(int const& id) {
    if (Lease calibrator{id}) calibrator->CloseStereoNativeCamera();
}

bool OpenFFmpegContent(int const& id, std::string const& content) {
    Lease calibrator(id);
    return calibrator && calibrator->OpenFFmpegContent(content);
}

bool OpenFFmpegContent(int const& id, std::string const& location, int startingFrame) {
    Lease calibrator(id);
    return calibrator && calibrator->OpenFFmpegContent(location, startingFrame);
}

void CloseFFmpegContent(int const& id) {
    if (Lease calibrator{id}) calibrator->CloseFFmpegContent();
}

bool OpenGstreamerPipe(int const& id, std::string const& pipeline) {
    Lease calibrator(id);
    return calibrator && calibrator->OpenGstreamerPipe(std::string(pipeline));
}

void CloseGstreamerPipe(int const& id) {
    if (Lease calibrator{id}) calibrator->CloseGstreamerPipe();
}

void OpenPreview(int const& id) {
    if (Lease calibrator{id}) calibrator->OpenPreview();
}

void ClosePreview(int const& id) {
    if (Lease calibrator{id}) calibrator->ClosePreview();
}

// Frame grabbers

void OpenJpegB64FrameGrabber(int const& id) {
    if (Lease calibrator{id}) calibrator->OpenJpegB64FrameGrabber();
}

void CloseJpegB64FrameGrabber(int const& id) {
    if (Lease calibrator{id}) calibrator->CloseJpegB64FrameGrabber();
}

void NextFrameJpegB64(int const& id, std::string& image, int frameTag, JNIEnv* env) {
    if (Lease calibrator{id}) calibrator->NextFrameJpegB64(image, frameTag, env, false);
}

void OpenRGBFrameGrabber(int const& id) {
    if (Lease calibrator{id}) calibrator->OpenRGBFrameGrabber();
}

void OpenRGBFrameGrabber(int const& id, std::string const& threadName) {
    if (Lease calibrator{id}) calibrator->OpenRGBFrameGrabber(threadName);
}

void CloseRGBFrameGrabber(int const& id) {
    if (Lease calibrator{id}) calibrator->CloseRGBFrameGrabber();
}

void NextFrameRGB(int const& id, cv::Mat& frame, int frameTag, JNIEnv* env) {
    if (Lease calibrator{id}) calibrator->NextFrameRGB(frame, frameTag, env, false);
}

// Java listener

void RegisterJavaVM(int const& id, JNIEnv* env) {
    if (Lease calibrator{id}) calibrator->RegisterJavaVM(env);
}

void RegisterCalibrationListener(int const& id, JNIEnv* env, jobject listener, unsigned char sendFrames, int width,
                                 int height) {
    if (Lease calibrator{id}) calibrator->RegisterCalibrationListener(env, listener, sendFrames, width, height);
}

// Process-wide switches and versions

void DisableConsoleLogger() { Log::warn("diableConsoleLogger not defined if log4cxx is disabled. Ignored."); }

void DisableFileLogger() { Log::warn("disableFileLogger not defined if log4cxx is disabled. Ignored."); }

// Taken as unsigned, a negative level is above 5 too.
void SetLogLevel(int level) { Log::LOG_LEVEL = static_cast<unsigned>(level) < 6u ? level : 3; }

// Quiet: the layer's listener asks it for the last frame of a calibrator being deleted.
long long GetDroppedFrames(int const& id) {
    Lease calibrator(id, true);
    return calibrator ? static_cast<long long>(calibrator->DroppedFrames()) : -1;
}

bool DetectionRepeatsSnapshot(int const& id) {
    Lease calibrator(id);
    return calibrator && calibrator->DetectionRepeatsSnapshot();
}

long long GetEndedSolves(int const& id) {
    Lease calibrator(id);
    return calibrator ? static_cast<long long>(calibrator->EndedSolves()) : -1;
}

std::string GetLastSolveError(int const& id) {
    Lease calibrator(id);
    return calibrator ? calibrator->LastSolveError() : std::string();
}

int GetDeliveredFrameTag() { return Calibrator::DeliveredFrameTag(); }

std::string GetVersion() { return Calibrator::VERSION; }

std::string GetOpenCVBuildInfo() { return cv::getBuildInformation(); }

// Shared with the other facade sources: the quality a Base64 detection encodes with.
std::vector<int> storeJpegQuality(int quality) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.jpegParams[1] = quality;
    return state.jpegParams;
}

}  // namespace Calibration
