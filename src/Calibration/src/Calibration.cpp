// Facade registry: creation, lookup and deletion of calibrators, the forwarding operations, and the
// process-wide switches.
#include "Calibration.h"

#include "CalibrationRegistry.h"
#include "Log.h"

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
long callsOfThisThreadInsideLocked(const Calibrator* calibrator) {
    const auto calls = state.callsInside.equal_range(calibrator);
    return std::count_if(calls.first, calls.second,
                         [](const auto& call) { return call.second == std::this_thread::get_id(); });
}

// Every copy of a registered calibrator's pointer is made and dropped under state.mutex, so its use
// count there is exact: the registry's or the deletion's own, plus one per call inside it. Waits
// until only this thread's own calls remain, then drops the reference outside the lock. The
// calibrator is destroyed here, or, when this thread is itself inside one of its calls, when the
// outermost of those returns.
void retireLocked(std::unique_lock<std::mutex>& lock, std::shared_ptr<Calibrator> calibrator) {
    const long ownCalls = callsOfThisThreadInsideLocked(calibrator.get());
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
    } catch (const std::exception&) {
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
        const auto entry = state.calibrators.find(id);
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
        const auto calls = state.callsInside.equal_range(calibrator.get());
        state.callsInside.erase(std::find_if(
            calls.first, calls.second, [](const auto& call) { return call.second == std::this_thread::get_id(); }));
        if (calibrator.use_count() == 1) {
            last = std::move(calibrator);
        } else {
            calibrator.reset();
        }
    }
    state.callReturned.notify_all();
}

// Registry

int NewCalibrator(const int& patternWidth, const int& patternHeight, const float& hdist, const int& mode,
                  const int& imgWidth, const int& imgHeight) {
    auto calibrator =
        std::make_shared<Calibrator>(cv::Size(patternWidth, patternHeight), hdist, mode, imgWidth, imgHeight);
    std::lock_guard<std::mutex> lock(state.mutex);
    registerExitHookLocked();
    const int id = state.nextId++;
    state.calibrators.emplace(id, std::move(calibrator));
    return id;
}

bool DeleteCalibrator(const int& id) {
    std::unique_lock<std::mutex> lock(state.mutex);
    const auto entry = state.calibrators.find(id);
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

bool exist(const int& id) { return static_cast<bool>(Lease(id)); }

void ResetCalibrator(const int& id) {
    if (Lease calibrator{id}) calibrator->Reset();
}

// Detection switches

bool IsDetected(const int& id) {
    Lease calibrator(id);
    return calibrator && calibrator->IsDetected();
}

void SetFlip(const int& id, bool flip) {
    if (Lease calibrator{id}) calibrator->SetFlipImage(flip);
}

bool GetFlip(const int& id) {
    Lease calibrator(id);
    return calibrator && calibrator->GetFlipImage();
}

// Guided capture

bool StartAssistant(const int& id, const std::string& modelPath) {
    Lease calibrator(id);
    if (!calibrator) return false;
    calibrator->EnableAssistant(modelPath);
    return true;
}

bool StopAssistant(const int& id) {
    Lease calibrator(id);
    if (!calibrator) return false;
    calibrator->DisableAssistant();
    return true;
}

int GetAssistantGoal(const int& id) {
    Lease calibrator(id);
    return calibrator ? calibrator->GetAssistantGoal() : -3;
}

// Snapshots

bool AddPicture(const int& id) {
    Lease calibrator(id);
    return calibrator && calibrator->AddPoints();
}

bool AddStereoPicture(const int& id) {
    Lease calibrator(id);
    return calibrator && calibrator->AddStereoPoints();
}

int GetPictureCount(const int& id) {
    Lease calibrator(id);
    return calibrator ? calibrator->GetNumberOfRecords() : -2;
}

// Solves

void Calibrate(const int& id, int model) {
    if (Lease calibrator{id}) calibrator->ComputeCalibrationMultithread(model);
}

void CalibrateStereo(const int& id, const std::string& leftResult, const std::string& rightResult, int model) {
    if (Lease calibrator{id}) calibrator->ComputeCalibrationStereo(leftResult, rightResult, model, false);
}

// Status and results

int GetStatus(const int& id) {
    Lease calibrator(id);
    return calibrator ? calibrator->GetStatus() : -1;
}

float GetError(const int& id) {
    Lease calibrator(id);
    return calibrator ? calibrator->GetRMS() : -2.0f;
}

std::string GetCalibrationJSON(const int& id, bool toFile, const std::string& path) {
    Lease calibrator(id);
    return calibrator ? calibrator->SaveResult(toFile, path) : std::string();
}

// Frame sources

bool OpenNativeCamera(const int& id, int index, int width, int height, int fps, int splitSelect) {
    Lease calibrator(id);
    return calibrator && calibrator->OpenNativeCamera(index, width, height, fps, splitSelect);
}

void CloseNativeCamera(const int& id) {
    if (Lease calibrator{id}) calibrator->CloseNativeCamera();
}

bool OpenNativeStereoCamera(const int& id, int leftIndex, int rightIndex, int width, int height, int fps) {
    Lease calibrator(id);
    return calibrator && calibrator->OpenNativeStereoCamera(leftIndex, rightIndex, width, height, fps);
}

void CloseStereoNativeCamera(const int& id) {
    if (Lease calibrator{id}) calibrator->CloseStereoNativeCamera();
}

bool OpenFFmpegContent(const int& id, const std::string& content) {
    Lease calibrator(id);
    return calibrator && calibrator->OpenFFmpegContent(content);
}

void CloseFFmpegContent(const int& id) {
    if (Lease calibrator{id}) calibrator->CloseFFmpegContent();
}

bool OpenGstreamerPipe(const int& id, const std::string& pipeline) {
    Lease calibrator(id);
    return calibrator && calibrator->OpenGstreamerPipe(std::string(pipeline));
}

void CloseGstreamerPipe(const int& id) {
    if (Lease calibrator{id}) calibrator->CloseGstreamerPipe();
}

void OpenPreview(const int& id) {
    if (Lease calibrator{id}) calibrator->OpenPreview();
}

void ClosePreview(const int& id) {
    if (Lease calibrator{id}) calibrator->ClosePreview();
}

// Frame grabbers

void OpenJpegB64FrameGrabber(const int& id) {
    if (Lease calibrator{id}) calibrator->OpenJpegB64FrameGrabber();
}

void CloseJpegB64FrameGrabber(const int& id) {
    if (Lease calibrator{id}) calibrator->CloseJpegB64FrameGrabber();
}

void NextFrameJpegB64(const int& id, std::string& image, int frameTag, JNIEnv* env) {
    if (Lease calibrator{id}) calibrator->NextFrameJpegB64(image, frameTag, env, false);
}

void OpenRGBFrameGrabber(const int& id) {
    if (Lease calibrator{id}) calibrator->OpenRGBFrameGrabber();
}

void CloseRGBFrameGrabber(const int& id) {
    if (Lease calibrator{id}) calibrator->CloseRGBFrameGrabber();
}

void NextFrameRGB(const int& id, cv::Mat& frame, int frameTag, JNIEnv* env) {
    if (Lease calibrator{id}) calibrator->NextFrameRGB(frame, frameTag, env, false);
}

// Java listener

void RegisterJavaVM(const int& id, JNIEnv* env) {
    if (Lease calibrator{id}) calibrator->RegisterJavaVM(env);
}

void RegisterCalibrationListener(const int& id, JNIEnv* env, jobject listener, unsigned char sendFrames, int width,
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
