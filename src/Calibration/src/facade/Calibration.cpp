// Facade registry: creation, lookup and deletion of calibrators, the forwarding operations, and the
// process-wide switches.
#include "Calibration.h"

#include "Log.h"
#include "facade/CalibrationRegistry.h"

#include <algorithm>
#include <chrono>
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
void retireLocked(std::unique_lock<std::mutex>& lock, std::shared_ptr<Calibrator> calibrator) {
    long const ownCalls = callsOfThisThreadInsideLocked(calibrator.get());
    state.callReturned.wait(lock, [&] { return calibrator.use_count() == 1 + ownCalls; });
    lock.unlock();
    calibrator.reset();
}

// At program exit the calibrators still registered are destroyed, which ends their reader, grabber
// and solve threads before the library's static objects go. The destruction runs on a thread of
// its own with a time limit, so that one whose threads cannot end (stuck in a caller's code) does
// not keep the process from ending.
constexpr std::chrono::seconds EXIT_LIMIT{60};

void retireAll() {
    std::unique_lock<std::mutex> lock(state.mutex);
    while (!state.calibrators.empty()) {
        std::shared_ptr<Calibrator> calibrator = std::move(state.calibrators.begin()->second);
        state.calibrators.erase(state.calibrators.begin());
        retireLocked(lock, std::move(calibrator));
        lock.lock();
    }
}

void retireAllAtExit() {
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.calibrators.empty()) return;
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

// Registered with the first creation, after every static object of the library exists, so it runs
// before any of them is destroyed.
void registerExitHookLocked() {
    static bool registered = false;
    if (registered) return;
    registered = std::atexit(retireAllAtExit) == 0;
}

}  // namespace

Lease::Lease(int id) {
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        auto const entry = state.calibrators.find(id);
        if (entry != state.calibrators.end()) {
            calibrator = entry->second;
            state.callsInside.emplace(calibrator.get(), std::this_thread::get_id());
            return;
        }
    }
    Log::error("Element %d does not exist.", id);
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
        if (calibrator.use_count() == 1) {
            last = std::move(calibrator);
        } else {
            calibrator.reset();
        }
    }
    state.callReturned.notify_all();
}

// Registry

int NewCalibrator(int const& patternWidth, int const& patternHeight, float const& hdist, int const& mode,
                  int const& imgWidth, int const& imgHeight) {
    auto calibrator =
        std::make_shared<Calibrator>(cv::Size(patternWidth, patternHeight), hdist, mode, imgWidth, imgHeight);
    std::lock_guard<std::mutex> lock(state.mutex);
    registerExitHookLocked();
    int const id = state.nextId++;
    state.calibrators.emplace(id, std::move(calibrator));
    return id;
}

bool DeleteCalibrator(int const& id) {
    std::unique_lock<std::mutex> lock(state.mutex);
    auto const entry = state.calibrators.find(id);
    if (entry == state.calibrators.end()) {
        lock.unlock();
        Log::error("Element %d does not exist.", id);
        return false;
    }
    std::shared_ptr<Calibrator> calibrator = std::move(entry->second);
    state.calibrators.erase(entry);
    retireLocked(lock, std::move(calibrator));
    return true;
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

void Calibrate(int const& id, int model) {
    if (Lease calibrator{id}) calibrator->ComputeCalibrationMultithread(model);
}

void CalibrateStereo(int const& id, std::string const& leftResult, std::string const& rightResult, int model) {
    if (Lease calibrator{id}) calibrator->ComputeCalibrationStereo(leftResult, rightResult, model, false);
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

std::string GetVersion() { return Calibrator::VERSION; }

std::string GetOpenCVBuildInfo() { return cv::getBuildInformation(); }

// Shared with the other facade sources: the quality a Base64 detection encodes with.
std::vector<int> storeJpegQuality(int quality) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.jpegParams[1] = quality;
    return state.jpegParams;
}

}  // namespace Calibration
