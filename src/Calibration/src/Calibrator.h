#pragma once

#include "FrameGrabber.h"
#include "JavaListener.h"
#include "JniTypes.h"
#include "LensquireExport.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CalibAssistant;
class JSON;
struct ReaderSession;

// One calibrator for a single camera or a stereo pair: detects the asymmetric circle grid in
// frames, keeps the snapshots taken from the detections and solves the camera parameters.
//
// Locks: detectionMutex guards the last detection and the snapshot store and is held for a
// whole detection and every add; statusMutex guards the status word and what the status reply
// publishes with it (the snapshot count and the last result document). Lock order:
// detectionMutex before statusMutex; nothing holding statusMutex takes detectionMutex. An
// assistant's own mutex comes after detectionMutex and is never held while taking either.
// sourceMutex serialises the source and preview operations and comes before both; the reader's
// own work never takes it, and no one holds it (or any lock the reader or a grabber takes) while
// waiting for the reader or a grabber, so a listener called on those threads may call any
// operation. A reader session's mutex, the grabbers' slot mutexes and the listener's
// registration mutex are leaves: held only to copy or flag, and no other lock is taken while
// one is held.
class LENSQUIRE_EXPORT Calibrator {
public:
    // Modes
    static constexpr int MONOCULAR = 0;
    static constexpr int STEREO = 1;
    // Distortion models
    static constexpr int MODEL_CLASSIC = 10;
    static constexpr int MODEL_RATIONAL = 20;
    static constexpr int MODEL_FULL = 30;
    // Status codes (the numbers do not follow the order in which the states occur)
    static constexpr int STATUS_NOT_READY = 100;
    static constexpr int STATUS_READY = 200;
    static constexpr int STATUS_PROGRESS = 400;
    static constexpr int STATUS_COMPLETED = 300;

    static inline const std::string VERSION = "5.1.0";

    // Lifecycle
    Calibrator(cv::Size const& patternSize, float const& hdist, int const& mode, int const& width, int const& height);
    ~Calibrator();
    Calibrator(Calibrator const&) = delete;
    Calibrator& operator=(Calibrator const&) = delete;

    // Status
    int GetStatus();
    int ReadStatus();
    void SetStatus(int const& value);
    bool isCalibrating();

    // Switches and small queries
    void SetFlipImage(bool const& flip);
    bool GetFlipImage();
    int GetNumberOfRecords();
    std::string GetVersion();
    void Reset();

    // Detection: frames are brought to the working size in place, searched, and drawn on.
    bool DetectPoints(cv::Mat& frame, std::vector<cv::Point2d>& points, bool const& showInfo);
    bool DetectStereoPoints(cv::Mat& mFrameLeft, cv::Mat& mFrameRight, std::vector<cv::Point2d>& pointsLeft,
                            std::vector<cv::Point2d>& pointsRight, bool const& showInfo);
    bool IsDetected();
    void Resize(cv::Mat const& src, cv::Mat& dst, bool const& keepRatio, int const& interpolation);
    void drawInfo(cv::Mat& image, double const& seconds);

    // Snapshot store
    bool AddPoints();
    void AddPoints(std::vector<cv::Point2d> const& points);
    bool AddPoints(cv::Mat& frame, bool const& showInfo);
    bool AddStereoPoints();
    void AddStereoPoints(std::vector<cv::Point2d> const& pointsLeft, std::vector<cv::Point2d> const& pointsRight);
    bool AddStereoPoints(cv::Mat& mFrameLeft, cv::Mat& mFrameRight, bool const& showInfo);
    // True when every centre of the last detection (of both views in stereo mode) lies within
    // REPEAT_TOLERANCE_PX of its circle's centre in one stored snapshot: the same view again.
    bool DetectionRepeatsSnapshot();
    static constexpr double REPEAT_TOLERANCE_PX = 0.05;

    // Single-camera solve. The threaded form makes the start step on the calling thread and returns
    // as the solve runs on: the status is then STATUS_PROGRESS, and GetStatus and GetRMS tell the
    // outcome. A start refused while a solve runs does not count as an ended solve (EndedSolves).
    float ComputeCalibration(int const& model);
    void ComputeCalibrationMultithread(int const& model);

    // Stops the running solve, on whichever thread it runs: the solver polls between iterations,
    // trial steps and views. The stopped solve leaves the status, the snapshots and the earlier
    // results as they were, logs that it was cancelled and gives no result (a solve on the calling
    // thread returns -1). CancelSolve waits until the solves on threads of their own have ended and
    // tells whether a solve ran; later solves start as usual. EndSolves does not wait and refuses
    // every later start: for a calibrator about to be destroyed.
    bool CancelSolve();
    void EndSolves();
    cv::Mat GetK();
    cv::Mat GetDistCoefs();
    float GetRMS();

    // Single-camera solve that also estimates the printed target's shape: a bow of the sheet along
    // each of its axes and the print's y scale against its x scale (classic and rational models;
    // others are refused with a cv::Exception). GetK, GetDistCoefs, GetRMS and the result document
    // are then those of the shaped target. GetTargetShape gives bowX, bowY (metres: how far the
    // grid's middle stands out of the line through its ends along x and along y), scaleY (less
    // one), their three standard deviations, then the sums of squared residuals of the flat solve
    // of the same views and of the shaped one, then the three terms' covariance row by row (17
    // values); it is empty after a flat solve. GetTargetPoints gives the circle centres (metres) as
    // the last solve took them: nominal after a flat solve of the flat sheet. A solve on a sheet
    // that is not flat writes it into the result document ("targetShape", see SaveResult).
    float ComputeCalibrationWithTargetShape(int const& model);
    std::vector<double> GetTargetShape();
    std::vector<cv::Point3d> GetTargetPoints();
    // A known shape of the target (bowX, bowY, scaleY as GetTargetShape gives them) that the
    // solves that follow take: ComputeCalibration solves on its circle centres, and so does
    // ComputeCalibrationStereo when neither result it is given carries a shape of its own. All
    // zero is the flat sheet, as after construction; Reset keeps it. ComputeCalibration on a sheet
    // that is not flat takes the classic and rational models only (the full model raises a
    // cv::Exception). Refused (false) during a solve or for values that are not finite.
    // ComputeCalibrationWithTargetShape starts from the flat sheet whatever is set here.
    bool SetTargetShape(double bowX, double bowY, double scaleY);

    // Stereo solve from two single-camera results, given as file paths or as texts. The target is
    // taken as the results were solved on it: the "targetShape" they carry (the mean of the two
    // when they differ, a result without one counting as the flat sheet), else the shape given by
    // SetTargetShape.
    float ComputeCalibrationStereo(std::string const& left, std::string const& right, int const& model,
                                   bool const& fromFiles);
    void ComputeCalibrationStereoMultithread(std::string const& left, std::string const& right, int const& model);
    cv::Mat GetKLeft();
    cv::Mat GetDistCoefsLeft();
    cv::Mat GetKRight();
    cv::Mat GetDistCoefsRight();
    cv::Mat GetR();
    cv::Mat GetT();
    cv::Mat GetE();
    cv::Mat GetF();
    double GetBaseline();

    // Result document: its text, and with toFile also the file name + ".json". A solve on a sheet
    // that is not flat adds "targetShape", a 1 x 3 matrix of bowX, bowY (metres) and scaleY.
    std::string SaveResult(bool const& toFile, std::string const& name);
    std::string currentDateTime();

    // Shows every snapshot with the centres reprojected through the solved camera; one key each.
    void WatchReprojection();

    // Guided capture: with an assistant, single-camera detection draws the pose to hold, adds the
    // snapshot when a detection matches it, and starts a rational solve after the last pose.
    // Starting any solve ends guided capture. A model that fails to load, or raises an error,
    // still replaces any earlier assistant, with one that stays inactive.
    void EnableAssistant(std::string const& modelPath);
    void DisableAssistant();
    int GetAssistantGoal();  // the assistant's pose count, -1 without an assistant

    // Pose-model recording: each snapshot added from the last detection becomes a pose;
    // stopping writes "model_tmp.json" in the working directory.
    void StartModelRecording();
    void StopModelRecording();

    // Frame sources: a camera, a camera pair, a video file or stream, or a GStreamer pipeline, read
    // on a reader thread of its own that detects, previews and delivers every frame. One source at
    // a time: every open refuses while one is open, whichever kind opened it. The closes wait until
    // the reader has ended, at most CLOSE_LIMIT_MS for a read the source does not answer, and not
    // at all when made on the reader itself (a listener closing its source). A camera reporting two
    // views side by side (splitSelect: -1 left half, 1 right half, 0 both as a stereo pair,
    // anything else split with detection on the left half) is reopened at twice the width.
    bool OpenNativeCamera(int index, int width, int height, int fps, int splitSelect);
    void CloseNativeCamera();
    bool OpenNativeStereoCamera(int leftIndex, int rightIndex, int width, int height, int fps);
    void CloseStereoNativeCamera();
    // A file or stream location, and a pipeline, are opened on the reader thread: the open waits
    // for it at most OPEN_LIMIT_MS, a close or the destruction meanwhile ends the wait at once, and
    // no lock is held while it waits (pushes go on). FFmpeg's own open and read time-outs are set
    // to OPEN_LIMIT_MS too. The text form reads a trailing " startingFrame=N" where it is no name
    // (see SourceOptions::parseContent); the form with startingFrame takes location whole.
    bool OpenFFmpegContent(std::string const& content);
    bool OpenFFmpegContent(std::string const& location, int startingFrame);
    void CloseFFmpegContent();
    bool OpenGstreamerPipe(std::string pipeline);  // must end in an appsink
    void CloseGstreamerPipe();

    // Preview: while it is on, the window "Preview" shows every frame the reader processes, a pair
    // as one picture. Closing a source destroys the window and leaves the preview on.
    void OpenPreview();
    void ClosePreview();

    // The pieces of text between delimiters, appended to parts; a trailing empty piece is dropped.
    static void split(std::string const& text, char delimiter, std::vector<std::string>& parts);
    static std::vector<std::string> split(std::string const& text, char delimiter);

    // Status reply: "op" "cs", "c", "ii" (status), "ni" (snapshots), "it", and "cj" (the result
    // document) once completed; the JSON text of the facade's status call and of every listener call.
    // Takes only statusMutex: it never waits for a detection or a solve.
    std::string GetStatus_Oxa();

    // Listener: every processed frame goes to the Java listener's onFrame(byte[], String), as JPEG
    // of quality 70 (one byte 0 without sendFrames) with the status reply. The reader and grabber
    // threads attach to the registered VM; env is the JNI environment of the delivering thread.
    void RegisterJavaVM(JNIEnv* env);
    bool RegisterCalibrationListener(JNIEnv* env, jobject listener, unsigned char sendFrames, int width, int height);
    void callbackListener(cv::Mat& frame, JNIEnv* env);
    void onCalibrationCallback(JNIEnv* env, std::vector<unsigned char> bytes, std::string const& status);

    // Frame grabbers: a pushed frame (Base64 JPEG text, or a BGR matrix) is processed, with
    // detection unless bypassed, preview and delivery, on the pushing thread; while the grabber of
    // its kind runs it waits instead in that grabber's one slot, newest wins, for the grabber thread.
    // A push arriving while a frame of its kind is processed is dropped. frameTag stays with a
    // waiting frame; nothing reads it. The closes do not wait for the thread.
    void OpenJpegB64FrameGrabber();
    void CloseJpegB64FrameGrabber();
    void NextFrameJpegB64(std::string& image, int const& frameTag, JNIEnv* env, bool fromGrabber);
    void OpenRGBFrameGrabber();
    void OpenRGBFrameGrabber(std::string const& threadName);  // its thread named for the frames' format
    void CloseRGBFrameGrabber();
    void NextFrameRGB(cv::Mat& frame, int const& frameTag, JNIEnv* env, bool fromGrabber);
    // Pushed frames of both kinds dropped by design since construction: refused while one of their
    // kind was processed, or replaced or emptied in a grabber's slot.
    std::uint64_t DroppedFrames() const;
    // The tag of the pushed frame being processed on the calling thread (the listener's), -1 on a
    // thread that processes none (a reader's frame).
    static int DeliveredFrameTag();

    // Solves started on threads of their own that have ended (succeeded, failed or refused), and
    // the error of the last solve that failed or was refused for too few snapshots, empty when none.
    std::uint64_t EndedSolves();
    std::string LastSolveError();
    void setBypassProcessing(bool const& bypass);

private:
    friend class CalibratorTestPeer;  // lets the tests check the store's invariants and put captures in place of
                                      // cameras

    static constexpr int READY_SNAPSHOTS = 5;  // snapshots that make a calibrator ready to solve

    // Status word transitions; each is one write under statusMutex.
    void writeStatus(int value);
    void applyReadinessRuleLocked();  // caller holds detectionMutex

    // Detection helpers
    static constexpr double MAX_COVERING_AREA = 16.0;  // in working images: bounds what Resize scales to
    cv::Size coveringSize(cv::Size const& source, float sx, float sy) const;
    [[noreturn]] static void raiseFrameSizeMismatch(char const* function);
    // One grid search of a camera's frame; region is that camera's last grid region, updated.
    bool searchGrid(cv::Mat const& frame, std::vector<cv::Point2d>& points, cv::Rect& region) const;
    void drawGrid(cv::Mat& frame, std::vector<cv::Point2d> const& points) const;
    void drawInfoLocked(cv::Mat& image, double seconds);  // caller holds detectionMutex
    struct MonocularDetection {
        bool found = false;
        bool guided = false;  // an assistant took part
        bool added = false;   // the assistant's match added a snapshot
    };
    MonocularDetection detectMonocular(cv::Mat& frame, std::vector<cv::Point2d>& points, bool showInfo);
    bool followAssistantLocked(CalibAssistant& guide, std::vector<cv::Point2d> const& points,
                               MonocularDetection& outcome);  // caller holds detectionMutex
    std::function<void()> guidedStepProbe;                    // tests only: runs as a detection's guided step begins
    std::function<void()> detachedSolveProbe;  // tests only: runs on a detached solve's thread before it solves

    // Guided capture helpers
    std::shared_ptr<CalibAssistant> currentAssistant();
    void recordPoseLocked(std::vector<cv::Point2d> const& points);  // caller holds detectionMutex

    // Store helpers; callers hold detectionMutex
    bool refusesAddLocked(int requiredMode);
    bool addDetectedPointsLocked(std::vector<cv::Point2d> const& points);  // what AddPoints() does
    bool matchesTemplate(std::vector<cv::Point2d> const& points) const;
    bool repeatsSnapshotLocked(std::vector<cv::Point2d> const& left, std::vector<cv::Point2d> const* right) const;
    void appendSnapshotLocked(std::vector<cv::Point2d> const& left, std::vector<cv::Point2d> const* right);

    // Solve helpers. A solve's start step runs under detectionMutex; the solve itself reads the
    // store without it, since nothing may change the store while the status is STATUS_PROGRESS.
    bool mayStartSolveLocked(int requiredMode);  // caller holds detectionMutex; logs a too-small store
    void startSolveLocked();                     // caller holds detectionMutex and has checked the preconditions
    // The threaded single-camera start on the calling thread; caller holds detectionMutex.
    void startMonocularDetachedLocked(int model);
    // A stereo start step: the results read and checked, the intrinsics they give in place of the
    // earlier ones (kept to put back), the status STATUS_PROGRESS. Caller holds detectionMutex.
    struct StereoStart {
        bool started = false;
        float refusal = -1.0f;  // what the solve returns when it did not start
        int previousStatus = STATUS_NOT_READY;
        cv::Mat earlier[4];         // camera matrix, distortion, second camera matrix, its distortion
        std::vector<double> sheet;  // the target the results were solved on
    };
    StereoStart startStereoLocked(std::string const& left, std::string const& right, bool fromFiles);
    float solveStereoStarted(int model, StereoStart const& start);
    // The solves write the results and return the error; the caller publishes it after they return.
    double solveMonocular(int model);
    double solveMonocularShaped(int model);
    double solveStereo(int model, std::vector<double> const& sheet);
    // The circle centres of every snapshot on the sheet given (empty: the nominal ones).
    std::vector<std::vector<cv::Point3d>> objectPointsOn(std::vector<double> const& sheet) const;
    float publishSolve(double error);  // after the results are written
    // Runs a started solve: on an error or a stop the status goes back to previousStatus.
    float restoringStatusOnFailure(int previousStatus, std::function<float()> const& solve);
    // Runs a started solve on a thread of its own (what: "Calibration", ...); caller holds
    // detectionMutex. A thread that cannot be made puts previousStatus back.
    void runDetached(char const* what, int previousStatus, std::function<void()> solve);
    void countEndedSolve(std::string const& failure);  // a start that ended at once; empty: no error
    void waitForDetachedSolves();

    // Frame source helpers; the ones ending in Locked run under sourceMutex.
    bool sourceOpenLocked() const;
    bool readerActive();           // a source is open and its reader has not ended
    bool readerIdleAfterFrames();  // tests: the reader has processed frames and is in none (reading the next)
    // The tail of every open: reader thread, then the preview window. With an opener the reader
    // opens the capture itself first, and the window waits for that open.
    void startReaderLocked(std::function<bool(cv::VideoCapture&)> opener = {});
    // Opens with `opener` on a new reader and waits for it (see OpenFFmpegContent); `failure` is
    // the error line of an open that fails or does not end in time.
    bool openOnReader(std::function<bool(cv::VideoCapture&)> opener, char const* alreadyOpened,
                      std::string const& failure);
    // Asks the open source's reader to stop and takes its session out; onReader tells whether the
    // calling thread is that reader (a listener closing the source from its own frame).
    std::shared_ptr<ReaderSession> stopReaderLocked(bool& onReader, bool withRight);
    // The wait of a close, with no lock held: until the reader has ended, or at most CLOSE_LIMIT
    // for a read the source does not answer; not at all on the reader itself.
    static void awaitStoppedReader(ReaderSession& session, bool onReader, char const* waiting, char const* release);
    void destroyPreviewWindowLocked();  // only while the preview is on
    void closeSourceForDestruction();
    bool openCamera(cv::VideoCapture& camera, int index, int width, int height, int fps);  // false: not open

public:
    // True on the reader or a grabber thread of this calibrator: a listener called there must not
    // destroy it (the facade hands the destruction to a thread of its own).
    bool runsOnOwnThread() const;
    // The start of a deletion, before the facade waits for the calls inside: the reader (an open in
    // progress included) and both grabbers are asked to stop, and later opens are refused.
    void beginRetirement();
    // How long an open waits for a location or pipeline to open on its reader.
    static constexpr int OPEN_LIMIT_MS = 10000;
    // How long a close waits for a reader whose source answers no read; the thread is left to end
    // by itself after it.
    static constexpr int CLOSE_LIMIT_MS = 2000;
    // Brings into being the static objects OpenCV makes on first use that the frame threads need,
    // so that an exit hook registered after this runs before they are destroyed.
    static void prepareLibraryStatics();

private:
    // Reader thread
    void cameraReader(std::shared_ptr<ReaderSession> session, JavaVM* vm);
    void processReaderFrame(cv::Mat& left, cv::Mat& right, ReaderSession& source, JNIEnv* env);
    void detectConcatenated(cv::Mat& left, cv::Mat& right, int splitSelect);
    void previewReaderFrame(cv::Mat const& left, cv::Mat const& right);

    // Push path: detection unless bypassed, preview, delivery.
    void processPushedFrame(cv::Mat& frame, int frameTag, JNIEnv* env);

    // Result getters: a header sharing the field, or an empty matrix when refused.
    cv::Mat resultForMode(cv::Mat const& field, int requiredMode);
    cv::Mat stereoResultOrRefusal(cv::Mat const& field);
    bool resultsCompleteLocked() const;  // caller holds detectionMutex
    // The result document's entries, when the results are whole; caller holds detectionMutex and
    // has seen STATUS_COMPLETED.
    bool writeResultLocked(JSON& document) const;

    // Configuration, fixed at construction
    int const mode;
    const cv::Size patternSize;
    int const imgWidth;
    int const imgHeight;
    float const hdist;
    const std::vector<cv::Point3d> objectTemplate;  // the target's circle centres in metres

    // Status, and what the status reply publishes with it
    std::mutex statusMutex;
    int status = STATUS_NOT_READY;  // guarded by statusMutex
    int publishedCount = 0;         // guarded by statusMutex: the snapshot count, as of the last add or reset
    std::string publishedResult;    // guarded by statusMutex: the result document of the last completed solve
    std::atomic<float> rms{-1.0f};  // atomic: written by adds, resets and solves, read by any caller

    std::atomic<bool> flipImage{false};  // set by the caller, read by detections on any thread

    // Detection and snapshot store, all guarded by detectionMutex
    std::mutex detectionMutex;
    cv::Mat detectedFrameLeft;
    cv::Mat detectedFrameRight;
    std::vector<cv::Point2d> detectedPointsLeft;
    std::vector<cv::Point2d> detectedPointsRight;
    cv::Rect gridRegionLeft;   // where the last search of the left (or only) camera found the grid
    cv::Rect gridRegionRight;  // the same for the right camera
    std::vector<std::vector<cv::Point3d>> objectPoints;
    std::vector<std::vector<cv::Point2d>> imagePointsLeft;
    std::vector<std::vector<cv::Point2d>> imagePointsRight;
    std::vector<cv::Mat> snapshotFramesLeft;
    std::vector<cv::Mat> snapshotFramesRight;

    // Guided capture, guarded by detectionMutex. A detection keeps its own reference to the
    // assistant it uses, so releasing the calibrator's never frees one that is still drawing,
    // scoring or advancing.
    std::shared_ptr<CalibAssistant> assistant;
    std::unique_ptr<JSON> modelRecorder;  // the pose-model recording in progress, or null
    int recordCounter = 0;                // poses written by the current recording

    // Results. A solve writes them after its switch to STATUS_PROGRESS and before
    // STATUS_COMPLETED; Reset releases them under detectionMutex; readers check the status first.
    cv::Mat cameraMatrix;
    cv::Mat distCoefs;
    cv::Mat cameraMatrix2;
    cv::Mat distCoefs2;
    cv::Mat rvecs;
    cv::Mat tvecs;
    cv::Mat stdDeviationsIntrinsics;
    cv::Mat stdDeviationsExtrinsics;
    cv::Mat perViewErrors;
    std::vector<double> targetShape;  // of the last single-camera solve, see GetTargetShape
    std::vector<double> solvedSheet;  // bowX, bowY, scaleY of the last solve's target; empty: flat
    std::vector<double> knownShape;   // SetTargetShape's; empty: flat
    cv::Mat R;
    cv::Mat T;
    cv::Mat E;
    cv::Mat F;

    // Listener delivery. javaListener guards its registration with a mutex of its own, held only
    // to copy it, never while Java runs and never taken with a calibrator lock held.
    JavaListener javaListener;
    const std::vector<int> jpegParams{1, 70};  // cv::IMWRITE_JPEG_QUALITY, 70

    // Frame grabbers, one a kind. Each guards its slot with a mutex of its own, taken only to copy a
    // frame in or out and never with a calibrator lock held, and drops frames with its atomic busy
    // flag; the destructor waits for their threads.
    FrameGrabber<std::string> jpegGrabber{"Base64 JPEG grabber", "Base64 JPEG grabber started.",
                                          "Base64 JPEG grabber exited."};
    FrameGrabber<cv::Mat> rgbGrabber{"RGB frame grabber", "RGB frame grabber started.", "RGB frame grabber exited."};
    std::atomic<bool> bypassProcessing{false};  // set by the caller, read by the pushing and grabber threads

    // Detached solve threads still using this calibrator; the destructor waits for them to end.
    std::mutex detachedSolvesMutex;
    std::condition_variable detachedSolvesEnded;
    int detachedSolves = 0;         // guarded by detachedSolvesMutex
    std::uint64_t endedSolves = 0;  // guarded by detachedSolvesMutex
    std::string lastSolveError;     // guarded by detachedSolvesMutex

    // Stopping solves. solveStop is cleared by every start step and set by CancelSolve and
    // EndSolves, both under detectionMutex; the solver polls it. solvesEnded (guarded by
    // detectionMutex) refuses every start from EndSolves on.
    std::atomic<bool> solveStop{false};
    bool solvesEnded = false;

    // Frame source and its reader. The opens and closes run under sourceMutex, which no one holds
    // while waiting for a reader. An open opens the captures below and hands them to the session of
    // the reader it starts (see ReaderSession), which releases them as it ends; the plain fields
    // below are copied into that session and guarded by sourceMutex.
    std::mutex sourceMutex;
    std::unique_ptr<cv::VideoCapture> capture;       // the camera, the left camera, the file or the pipeline
    std::shared_ptr<cv::VideoCapture> captureRight;  // the right camera of a pair, shared with its reader
    int splitSelect = -1;                            // how a concatenated camera's halves are used
    bool concatenatedStereo = false;                 // the camera delivers two views side by side
    bool pairedSource = false;                       // the open source is a camera pair
    std::shared_ptr<ReaderSession> reader;           // the open source's reader, or null
    std::atomic<bool> stopRequested{false};          // set by the closes, cleared by the next reader start; stops the
                                                     // preview of pushed frames
    std::atomic<bool> previewEnabled{false};         // written under sourceMutex, read by the frame threads
    bool previewWindowOpen = false;                  // guarded by sourceMutex
    std::atomic<bool> retiring{false};               // set once by beginRetirement; opens refuse after it
};
