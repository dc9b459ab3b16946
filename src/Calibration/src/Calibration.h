#pragma once

#include "Calibrator.h"
#include "LensquireExport.h"

#include <opencv2/core.hpp>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The flat interface of the library: free functions that name a calibrator by an integer
// identifier. Calibrators live in one process-wide registry from NewCalibrator to
// DeleteCalibrator; identifiers count up from 0 and are never handed out twice. Every call looks
// the identifier up and forwards to one member of that calibrator. An identifier that is not
// registered logs "Element %d does not exist." at error level and gives a fixed default.
//
// Variants ending in _Oxa answer with a JSON reply: "c" outcome, "it" a text for a person, "ii"
// the status, "ni" the snapshot count, "id" the identifier passed and "op" the operation.
//
// Any thread may call any operation at any time. The registry has its own mutex, held only to
// find, insert or remove an entry, never during a calibrator's operation. A call keeps the
// calibrator it uses alive: DeleteCalibrator removes the entry at once, waits until the calls
// already inside the calibrator on other threads have returned, then destroys it.
namespace Calibration {

// The registry record. One instance per process.
struct State {
    int nextId = 0;                                                     // identifier of the next calibrator
    std::map<int, std::shared_ptr<Calibrator>> calibrators;             // registered calibrators by identifier
    std::vector<int> jpegParams{1 /* cv::IMWRITE_JPEG_QUALITY */, 70};  // output of the Base64 DetectPattern
    std::multimap<Calibrator const*, std::thread::id> callsInside;      // one entry per call in progress
    std::mutex mutex;                                                   // guards the four fields above
    std::condition_variable callReturned;  // a call released its calibrator; waited on by deletions
    int releasesRunning = 0;               // destructions handed to threads of their own; under mutex
    std::condition_variable releaseEnded;  // one of them ended; waited on by the exit hook
};

// Registry
LENSQUIRE_EXPORT int NewCalibrator(int const& patternWidth, int const& patternHeight, float const& hdist,
                                   int const& mode, int const& imgWidth, int const& imgHeight);
LENSQUIRE_EXPORT bool DeleteCalibrator(int const& id);
LENSQUIRE_EXPORT bool exist(int const& id);
// Whether the identifier names a registered calibrator; logs nothing.
LENSQUIRE_EXPORT bool IsRegistered(int const& id);
// The start of a Java VM's exit (its shutdown hook, while the VM still runs): no listener is called
// from here on, and the registered calibrators are destroyed, at most 3 s waited for, so that their
// threads end while Java may still be called; unknown identifiers are no longer reported.
LENSQUIRE_EXPORT void RetireAllForVmExit();
LENSQUIRE_EXPORT void ResetCalibrator(int const& id);

// Detection. The point list is not returned; IsDetected tells whether the last detection found one.
// Raw buffer: 8-bit, 1, 3 or 4 channels, rows of width * channels bytes. When it is at the
// calibrator's working size the annotated frame is written back into it; otherwise it is left as
// it is.
LENSQUIRE_EXPORT bool DetectPattern(int const& id, int width, int height, int type, unsigned char* data);
// The matrix is replaced by the annotated frame at the working size.
LENSQUIRE_EXPORT bool DetectPattern(int const& id, cv::Mat& frame);
// Base64 JPEG text in, replaced by the annotated frame encoded with `quality` (also when no target
// was found). Text that is not a JPEG image of at most 7680 x 4320 pixels is left as it is.
// An image detection refuses (one far from the working aspect ratio) raises OpenCV's error, as a
// matrix of its size would, and leaves the text as it is too.
LENSQUIRE_EXPORT bool DetectPattern(int const& id, std::string& image, int quality);
LENSQUIRE_EXPORT bool IsDetected(int const& id);
LENSQUIRE_EXPORT void SetFlip(int const& id, bool flip);
LENSQUIRE_EXPORT bool GetFlip(int const& id);

// Guided capture
LENSQUIRE_EXPORT bool StartAssistant(int const& id, std::string const& modelPath);
LENSQUIRE_EXPORT bool StopAssistant(int const& id);
LENSQUIRE_EXPORT int GetAssistantGoal(int const& id);

// Snapshots
LENSQUIRE_EXPORT bool AddPicture(int const& id);
LENSQUIRE_EXPORT std::string AddPicture_Oxa(int const& id);
LENSQUIRE_EXPORT bool AddStereoPicture(int const& id);
LENSQUIRE_EXPORT std::string AddStereoPicture_Oxa(int const& id);
LENSQUIRE_EXPORT int GetPictureCount(int const& id);

// Solves. Calibrate, Calibrate_Oxa and CalibrateStereo_Oxa return at once; the status tells the
// outcome. CalibrateStereo solves on the calling thread. The stereo solves take the texts of the
// two single-camera results, as GetCalibrationJSON returns them.
LENSQUIRE_EXPORT void Calibrate(int const& id, int model);
LENSQUIRE_EXPORT std::string Calibrate_Oxa(int const& id, int model);
LENSQUIRE_EXPORT void CalibrateStereo(int const& id, std::string const& leftResult, std::string const& rightResult,
                                      int model);
LENSQUIRE_EXPORT std::string CalibrateStereo_Oxa(int const& id, std::string const& leftResult,
                                                 std::string const& rightResult, int model);
// Stops the calibrator's running solve (Calibrator::CancelSolve) and returns once the solves on
// threads of their own have ended: true when a solve ran, false when none did or for an unknown
// identifier. The calibrator is then as it was before the solve. DeleteCalibrator stops a running
// solve too, before it waits.
LENSQUIRE_EXPORT bool CancelCalibration(int const& id);

// Status and results. GetStatus_Oxa is the calibrator's status reply, without "id"; for an
// identifier that is not registered it is the error reply with "id" and "op" "cs".
LENSQUIRE_EXPORT int GetStatus(int const& id);
LENSQUIRE_EXPORT std::string GetStatus_Oxa(int const& id);
LENSQUIRE_EXPORT float GetError(int const& id);
LENSQUIRE_EXPORT std::string GetCalibrationJSON(int const& id, bool toFile, std::string const& path);

// Frame sources, read on the calibrator's reader thread (one source at a time), and the preview
// window of the frames it reads.
LENSQUIRE_EXPORT bool OpenNativeCamera(int const& id, int index, int width, int height, int fps, int splitSelect);
LENSQUIRE_EXPORT void CloseNativeCamera(int const& id);
LENSQUIRE_EXPORT bool OpenNativeStereoCamera(int const& id, int leftIndex, int rightIndex, int width, int height,
                                             int fps);
LENSQUIRE_EXPORT void CloseStereoNativeCamera(int const& id);
LENSQUIRE_EXPORT bool OpenFFmpegContent(int const& id, std::string const& content);
// The location whole, whatever characters it holds, from frame startingFrame (0 or more).
LENSQUIRE_EXPORT bool OpenFFmpegContent(int const& id, std::string const& location, int startingFrame);
LENSQUIRE_EXPORT void CloseFFmpegContent(int const& id);
LENSQUIRE_EXPORT bool OpenGstreamerPipe(int const& id, std::string const& pipeline);
LENSQUIRE_EXPORT void CloseGstreamerPipe(int const& id);
LENSQUIRE_EXPORT void OpenPreview(int const& id);
LENSQUIRE_EXPORT void ClosePreview(int const& id);

// Frame grabbers: pushed frames (Base64 JPEG text, or a BGR matrix) are detected and delivered to
// the listener on the pushing thread, or, while the grabber of their kind runs, on its thread (the
// newest waiting frame wins). env is the pushing thread's JNI environment, or null.
LENSQUIRE_EXPORT void OpenJpegB64FrameGrabber(int const& id);
LENSQUIRE_EXPORT void CloseJpegB64FrameGrabber(int const& id);
LENSQUIRE_EXPORT void NextFrameJpegB64(int const& id, std::string& image, int frameTag, JNIEnv* env);
LENSQUIRE_EXPORT void OpenRGBFrameGrabber(int const& id);
// The same, its thread named threadName in the Java VM (for the frames' format).
LENSQUIRE_EXPORT void OpenRGBFrameGrabber(int const& id, std::string const& threadName);
LENSQUIRE_EXPORT void CloseRGBFrameGrabber(int const& id);
LENSQUIRE_EXPORT void NextFrameRGB(int const& id, cv::Mat& frame, int frameTag, JNIEnv* env);

// Java listener: the VM the calibrator's threads attach to, and the listener that receives every
// processed frame with the status reply.
LENSQUIRE_EXPORT void RegisterJavaVM(int const& id, JNIEnv* env);
LENSQUIRE_EXPORT void RegisterCalibrationListener(int const& id, JNIEnv* env, jobject listener,
                                                  unsigned char sendFrames, int width, int height);

// Process-wide switches and versions
LENSQUIRE_EXPORT void DisableConsoleLogger();
LENSQUIRE_EXPORT void DisableFileLogger();
LENSQUIRE_EXPORT void SetLogLevel(int level);  // 0 to 5; anything else gives 3
// Pushed frames dropped by the calibrator's grabbers (see Calibrator::DroppedFrames); -1 for an
// unknown identifier.
LENSQUIRE_EXPORT long long GetDroppedFrames(int const& id);
// Solves on threads of their own that have ended, -1 for an unknown identifier; the error of the
// last one that failed, empty when none did or for an unknown identifier.
LENSQUIRE_EXPORT long long GetEndedSolves(int const& id);
LENSQUIRE_EXPORT std::string GetLastSolveError(int const& id);
// The tag of the pushed frame whose listener call runs on this thread, -1 on any other thread.
LENSQUIRE_EXPORT int GetDeliveredFrameTag();
// True when the last detection repeats a stored snapshot (Calibrator::DetectionRepeatsSnapshot).
LENSQUIRE_EXPORT bool DetectionRepeatsSnapshot(int const& id);
LENSQUIRE_EXPORT std::string GetVersion();
LENSQUIRE_EXPORT std::string GetOpenCVBuildInfo();

}  // namespace Calibration
