package com.vestrano.harrowpine.sdk;

/**
 * The calibration library for Java: static native methods over the native library
 * {@code libCalibration.so}, each naming one calibrator by the identifier that
 * {@link #nNewCalibrator} returned.
 *
 * <p>The library is loaded when the class is first used: from the file named by the system
 * property {@value #LIBRARY_PATH_PROPERTY} when it is set, otherwise by
 * {@code System.loadLibrary("Calibration")} from {@code java.library.path}, and when it is not
 * installed there, from the copy the SDK jar carries for linux-x86_64 (checked against its digest,
 * written to a private temporary file, loaded and deleted).
 *
 * <p>An identifier that names no calibrator is logged by the library ("ERROR : Element N does not
 * exist.") and answered with a fixed default, given with each method. A failure inside the library
 * (a text that is not the JSON it should be, an OpenCV error) arrives as an
 * {@link IllegalArgumentException} for bad input or a {@link RuntimeException} otherwise; a null
 * argument gives an {@link IllegalArgumentException}. Strings that name files or pipelines may hold
 * any character, those beyond the Basic Multilingual Plane included; they reach the file system as
 * UTF-8.
 *
 * <h2>Threads</h2>
 *
 * <p>Every method runs on the calling thread, and any thread may call any method: the library's
 * registry has a lock of its own, and {@link #nDeleteCalibrator} waits for the calls already inside
 * that calibrator on other threads. A portable app still keeps {@link #nNewCalibrator} and
 * {@link #nDeleteCalibrator} apart from other calls, and {@link #nDetectPattern} calls from
 * overlapping.
 *
 * <p>The listener ({@link #nRegisterCalibrationListener}) is called once for every processed
 * frame, on the thread that processed it:
 * <ul>
 *   <li>the pushing thread, inside {@link #nNextFrame} or {@link #nNextFrameJpegB64}, while the
 *       grabber of that kind does not run;
 *   <li>the grabber's thread ("RGB frame grabber", "Base64 JPEG grabber") while it runs
 *       ({@link #nOpenRGBFrameGrabber}, {@link #nOpenJpegB64FrameGrabber}): a pushed frame then waits
 *       in the grabber's one slot, the newest frame winning;
 *   <li>the calibrator's reader thread ("Lensquire frame reader") for the frames of a camera, video
 *       or pipeline ({@link #nOpenNativeCamera}, {@link #nOpenFFmpegContent},
 *       {@link #nOpenGstreamerPipe}).
 * </ul>
 * The reader and grabber threads are attached to the VM as daemon threads: they never keep the VM
 * from ending, and a {@code main} that returns or {@code System.exit} ends the app with sources,
 * grabbers or solves still running. From the start of the exit on (the library's shutdown hook,
 * which destroys the calibrators still registered while the VM runs, at most three seconds
 * waited for), the listener is no longer called.
 *
 * <p>A listener may call any method from there, its own calibrator's included: take a snapshot
 * ({@link #nAddPictureOxa}), switch the preview, close the source ("enough frames") or the grabber,
 * or delete the calibrator. Such a close or deletion returns at once; the thread ends after the
 * listener returns, and a deleted calibrator is destroyed on a thread of the library's own. A
 * listener must not block for long: it holds up the frames of its thread.
 *
 * <p>A close made on another thread waits until the reader has ended (its frame in progress, the
 * listener call included, is finished first), but at most two seconds for a read that the source
 * does not answer (a stream that stops sending): the read is then left to the reader, which
 * releases the source once the read returns. A grabber's close does not wait. A video location or
 * a pipeline is opened on the reader: its open waits at most ten seconds for a source that does
 * not answer, a close or deletion made meanwhile on another thread returns at once and makes the
 * open return false, and pushed frames are processed while it waits.
 *
 * <p>The solves of {@link #nCalibrate}, {@link #nCalibrateOxa} and {@link #nCalibrateStereoOxa}
 * run on threads of their own and return at once; {@link #nCalibrateStereo} solves on the calling
 * thread. {@link #nGetStatus} and {@link #nGetStatusOxa} cost a few microseconds and never wait
 * for a detection or a solve in progress: they answer with the values published after the last
 * change, so they may be polled from a UI thread.
 */
public final class Calibration {
    /** The system property that names the native library file to load, as an absolute path. */
    public static final String LIBRARY_PATH_PROPERTY = "lensquire.library.path";

    /** Mode of {@link #nNewCalibrator}: a single camera. */
    public static final int MONOCULAR = 0;
    /** Mode of {@link #nNewCalibrator}: a stereo pair (two cameras, or one stream of two views). */
    public static final int STEREO = 1;

    /** Distortion model of the solves: k1, k2, p1, p2, k3. */
    public static final int MODEL_CLASSIC = 10;
    /** Distortion model of the solves: 14 coefficients, the last six zero (the rational model). */
    public static final int MODEL_RATIONAL = 20;
    /** Distortion model of the solves: rational, thin prism and tilted sensor. */
    public static final int MODEL_FULL = 30;

    /** Status: fewer than five snapshots. */
    public static final int STATUS_NOT_READY = 100;
    /** Status: five snapshots or more, a solve may start. */
    public static final int STATUS_READY = 200;
    /** Status: the last solve has completed; its results can be read. */
    public static final int STATUS_COMPLETED = 300;
    /** Status: a solve runs; snapshots, stereo detection and resets are refused meanwhile. */
    public static final int STATUS_PROGRESS = 400;

    /** Raw frame format of {@link #nNextFrame}: YUV 4:2:0, planes Y, U, V. */
    public static final String FORMAT_I420 = "I420";
    /** Raw frame format of {@link #nNextFrame}: YUV 4:2:0, planes Y, V, U. */
    public static final String FORMAT_YV12 = "YV12";
    /** Raw frame format of {@link #nNextFrame}: YUV 4:2:0, plane Y, then U and V interleaved. */
    public static final String FORMAT_NV12 = "NV12";
    /** Raw frame format of {@link #nNextFrame}: YUV 4:2:0, plane Y, then V and U interleaved (Android's camera preview). */
    public static final String FORMAT_NV21 = "NV21";
    /** Raw frame format of {@link #nNextFrame}: packed R, G, B, three bytes a pixel. */
    public static final String FORMAT_RGB = "8BPS";

    /** Log level of {@link #nSetLogLevel}: nothing is logged. */
    public static final int LOG_OFF = 0;
    /** Log level of {@link #nSetLogLevel}: errors. */
    public static final int LOG_ERROR = 1;
    /** Log level of {@link #nSetLogLevel}: errors and warnings. */
    public static final int LOG_WARNING = 2;
    /** Log level of {@link #nSetLogLevel}: errors, warnings and information. */
    public static final int LOG_INFO = 3;
    /** Log level of {@link #nSetLogLevel}: everything but trace lines; the level at start. */
    public static final int LOG_DEBUG = 4;
    /** Log level of {@link #nSetLogLevel}: everything. */
    public static final int LOG_TRACE = 5;

    static {
        NativeLibrary.load(LIBRARY_PATH_PROPERTY);
        // The calibrators' threads end while the VM still runs their listener calls and log handler.
        try {
            Runtime.getRuntime().addShutdownHook(new Thread(NativeExtras::nRetireAllForVmExit, "Lensquire exit"));
        } catch (IllegalStateException alreadyExiting) {
            // the library's own exit hook retires them then
        }
    }

    private Calibration() {}

    // Registry

    /**
     * Creates a calibrator and registers this Java VM with it, so that its threads can call the
     * listener.
     *
     * @param patternWidth circles a row of the asymmetric circle grid (4 for the library's sheet)
     * @param patternHeight rows of the grid (11)
     * @param hdist the grid unit in metres: rows are {@code hdist} apart, circles of a row 2 x {@code hdist}
     * @param mode {@link #MONOCULAR} or {@link #STEREO}
     * @param imgWidth width of the working frame every frame is scaled and cropped to
     * @param imgHeight its height; the working frame holds at most 7680 x 4320 pixels
     * @return the new identifier: 0 for the first calibrator of the process, then counting up;
     *     never handed out twice
     * @throws IllegalArgumentException when a size is not positive, the working frame is larger,
     *     the mode is neither of the two or {@code hdist} is not a positive finite number; the
     *     message is the library's error line
     */
    public static native int nNewCalibrator(int patternWidth, int patternHeight, float hdist, int mode, int imgWidth,
            int imgHeight);

    /**
     * Removes the identifier at once and destroys the calibrator once the calls already inside it
     * on other threads have returned, ending its reader, grabbers and solves. Called from the
     * listener on the calibrator's own thread, it returns at once and the destruction ends on a
     * thread of the library's own.
     *
     * @param id the calibrator
     * @return true; false for an unknown identifier
     */
    public static native boolean nDeleteCalibrator(int id);

    /**
     * Forgets the snapshots and results; refused while a solve runs. Does nothing for an unknown
     * identifier.
     *
     * @param id the calibrator
     */
    public static native void nResetCalibrator(int id);

    // Detection

    /**
     * Detects the target in a Base64 JPEG frame and draws the overlay into it.
     *
     * @param id the calibrator
     * @param image the frame as Base64 JPEG text
     * @param quality JPEG quality of the returned frame, kept for later calls
     * @return the annotated frame as Base64 JPEG (also when no target was found); the text
     *     unchanged for an unknown identifier or a text that is not an image
     */
    public static native String nDetectPattern(int id, String image, int quality);

    /**
     * Tells whether the last detection found the target.
     *
     * @param id the calibrator
     * @return whether it did; false for an unknown identifier
     */
    public static native boolean nIsDetected(int id);

    /**
     * Mirrors the returned frames left to right. Does nothing for an unknown identifier.
     *
     * @param id the calibrator
     * @param flip true to mirror
     */
    public static native void nSetFlip(int id, boolean flip);

    /**
     * Tells whether frames are mirrored.
     *
     * @param id the calibrator
     * @return whether they are; false for an unknown identifier
     */
    public static native boolean nGetFlip(int id);

    // Guided capture

    /**
     * Starts the guided capture with the pose model file at {@code modelPath}, replacing an
     * earlier one. A file that cannot be opened leaves the assistant inactive (nothing drawn,
     * nothing added; {@link #nGetAssistantGoal} gives -2) and still answers true.
     *
     * @param id the calibrator
     * @param modelPath the pose model file, as {@code share/pose_model_640x480.json}
     * @return true; false for an unknown identifier
     * @throws IllegalArgumentException when the file opens but is not a pose model (not JSON, a
     *     missing key, a pose of another size); the assistant stays inactive
     */
    public static native boolean nStartAssistant(int id, String modelPath);

    /**
     * Stops the guided capture.
     *
     * @param id the calibrator
     * @return true; false for an unknown identifier
     */
    public static native boolean nStopAssistant(int id);

    /**
     * The number of poses of the guided capture (not the index of the next one).
     *
     * @param id the calibrator
     * @return the pose count; -1 without an assistant, -2 when the model of the assistant could not
     *     be read; -3 for an unknown identifier
     */
    public static native int nGetAssistantGoal(int id);

    // Snapshots

    /**
     * Stores the last detection as a snapshot; five make the status {@link #STATUS_READY}.
     *
     * @param id the calibrator
     * @return whether one was stored; false for an unknown identifier
     */
    public static native boolean nAddPicture(int id);

    /**
     * As {@link #nAddPicture}, answered with a JSON reply: "op" "snapshot", "c" "success" and "it"
     * "Snapshot recorded.", or "c" "error" and "it" "Pattern not detected."; "ii" the status, "ni"
     * the snapshot count.
     *
     * @param id the calibrator
     * @return the reply; "c" "error", "it" "ID not found." for an unknown identifier
     */
    public static native String nAddPictureOxa(int id);

    /**
     * Stores the last detection of both views as a stereo snapshot.
     *
     * @param id the calibrator, of mode {@link #STEREO}
     * @return whether one was stored; false for an unknown identifier
     */
    public static native boolean nAddStereoPicture(int id);

    /**
     * As {@link #nAddStereoPicture}, answered with the reply of {@link #nAddPictureOxa}.
     *
     * @param id the calibrator
     * @return the reply; the error reply for an unknown identifier
     */
    public static native String nAddStereoPictureOxa(int id);

    /**
     * The number of snapshots stored.
     *
     * @param id the calibrator
     * @return the count; -2 for an unknown identifier
     */
    public static native int nGetPictureCount(int id);

    // Solves

    /**
     * Starts the single-camera solve on a thread of its own and returns at once; the status is
     * {@link #STATUS_PROGRESS} from the return on while it runs, so a second start is refused, and
     * {@link #STATUS_COMPLETED} when it succeeded. Does nothing for an unknown identifier; an
     * unknown model is refused with an error line.
     *
     * @param id the calibrator
     * @param model {@link #MODEL_CLASSIC}, {@link #MODEL_RATIONAL} or {@link #MODEL_FULL}
     */
    public static native void nCalibrate(int id, int model);

    /**
     * As {@link #nCalibrate}, answered with a JSON reply: "op" "calibrate", "c" "success" and "it"
     * "Please derive calibration computation result from infoInt." once the solve is started (its
     * outcome shows in the status); for an unknown model "c" "error" with the error line as "it",
     * and nothing starts.
     *
     * @param id the calibrator
     * @param model {@link #MODEL_CLASSIC}, {@link #MODEL_RATIONAL} or {@link #MODEL_FULL}
     * @return the reply; the error reply for an unknown identifier
     */
    public static native String nCalibrateOxa(int id, int model);

    /**
     * Solves the pose of the right camera on the calling thread from the two single-camera result
     * texts (as {@link #nGetCalibrationJSON} returns them, not paths), keeping both cameras'
     * intrinsics. Does nothing for an unknown identifier; an unknown model is refused with an error
     * line.
     *
     * @param id the calibrator, of mode {@link #STEREO}
     * @param leftResult the left camera's result text, from the rational or full model
     * @param rightResult the right camera's result text, from the rational or full model
     * @param model {@link #MODEL_CLASSIC}, {@link #MODEL_RATIONAL} or {@link #MODEL_FULL}
     * @throws IllegalArgumentException when a result text is not a result document
     */
    public static native void nCalibrateStereo(int id, String leftResult, String rightResult, int model);

    /**
     * As {@link #nCalibrateStereo}, but started on a thread of its own and answered with the reply
     * of {@link #nCalibrateOxa}; texts that are not result documents are logged by that thread.
     *
     * @param id the calibrator, of mode {@link #STEREO}
     * @param leftResult the left camera's result text
     * @param rightResult the right camera's result text
     * @param model {@link #MODEL_CLASSIC}, {@link #MODEL_RATIONAL} or {@link #MODEL_FULL}
     * @return the reply; the error reply for an unknown identifier
     */
    public static native String nCalibrateStereoOxa(int id, String leftResult, String rightResult, int model);

    /**
     * Stops the running solve, whichever call or the guided capture started it, and returns once
     * it has ended: the solver stops between iterations and between views, so within milliseconds
     * (see the README for the bound). The calibrator is then as before the solve: status, snapshots
     * and earlier results as they were, no new result, and the log line "The solve was cancelled;
     * ...". Later solves start as usual. {@link #nDeleteCalibrator} stops a running solve too.
     *
     * @param id the calibrator
     * @return true when a solve ran; false when none did, or for an unknown identifier
     */
    public static native boolean nCancelCalibration(int id);

    // Status and results

    /**
     * The status code; never waits for a detection or a solve.
     *
     * @param id the calibrator
     * @return {@link #STATUS_NOT_READY}, {@link #STATUS_READY}, {@link #STATUS_PROGRESS} or
     *     {@link #STATUS_COMPLETED}; -1 for an unknown identifier
     */
    public static native int nGetStatus(int id);

    /**
     * The status reply, the text each listener call carries too. It never waits for a detection or
     * a solve in progress: its members are the values published after the last change, consistent
     * with each other.
     *
     * @param id the calibrator
     * @return a JSON text with "op" "cs", "c" "success", "ii" the status, "ni" the snapshot count,
     *     "it" a text for a person and, once completed, "cj" the result document; the error reply,
     *     with "id", for an unknown identifier
     */
    public static native String nGetStatusOxa(int id);

    /**
     * The RMS reprojection error of the last solve, in pixels.
     *
     * @param id the calibrator
     * @return the error; -1.0 without a result or while a solve runs; -2.0 for an unknown identifier
     */
    public static native float nGetError(int id);

    /**
     * The result document of the last completed solve, and with {@code toFile} also the file.
     *
     * @param id the calibrator
     * @param toFile also write the document to {@code path} + ".json"
     * @param path the file name without ".json", may hold a directory; an empty path names the
     *     file "mono" or "stereo" followed by the date and time
     * @return the result document as JSON text, empty before a completed solve; empty for an
     *     unknown identifier
     */
    public static native String nGetCalibrationJSON(int id, boolean toFile, String path);

    // Frame sources, read on the calibrator's own reader thread

    /**
     * Opens camera {@code index} (MJPG) and starts the reader. A camera that reports a frame at
     * least twice as wide for its height as asked is taken for two views side by side and reopened
     * at twice the width.
     *
     * @param id the calibrator
     * @param index the camera; a negative index opens camera 0
     * @param width frame width asked of the camera
     * @param height frame height asked of the camera
     * @param fps frame rate asked of the camera
     * @param splitSelect for two views side by side: -1 detects on the left half, 1 on the right
     *     half, 0 on both as a stereo pair
     * @return whether it opened; false while a source is open, and for an unknown identifier
     */
    public static native boolean nOpenNativeCamera(int id, int index, int width, int height, int fps, int splitSelect);

    /**
     * Closes the camera; see the class's section on threads for what it waits for. Does nothing for
     * an unknown identifier.
     *
     * @param id the calibrator
     */
    public static native void nCloseNativeCamera(int id);

    /**
     * Opens a camera pair and starts the reader, which detects both views as a stereo pair.
     *
     * @param id the calibrator, of mode {@link #STEREO}
     * @param leftIndex the left camera
     * @param rightIndex the right camera
     * @param width frame width asked of both
     * @param height frame height asked of both
     * @param fps frame rate asked of both
     * @return whether both opened; false while a source is open, and for an unknown identifier
     */
    public static native boolean nOpenNativeStereoCamera(int id, int leftIndex, int rightIndex, int width, int height,
            int fps);

    /**
     * Closes both cameras of the pair. Does nothing for an unknown identifier.
     *
     * @param id the calibrator
     */
    public static native void nCloseStereoNativeCamera(int id);

    /**
     * Opens a video file or stream location through FFmpeg and starts the reader. The text is the
     * location when it names an existing file or does not end in " startingFrame=N"; otherwise
     * that suffix (N of digits only) is cut off and the video starts at frame N.
     * {@link #nOpenFFmpegContentFrom} takes any location whole.
     *
     * @param id the calibrator
     * @param content the location, optionally followed by " startingFrame=N" to start at frame N
     * @return whether it opened within ten seconds; false while a source is open, when a close
     *     came first, and for an unknown identifier
     */
    public static native boolean nOpenFFmpegContent(int id, String content);

    /**
     * Opens a video file or stream location through FFmpeg from a frame on, and starts the reader.
     * The location is taken whole, whatever characters it holds.
     *
     * @param id the calibrator
     * @param location the file or stream location
     * @param startingFrame the first frame read, 0 or more
     * @return whether it opened within ten seconds; false for a negative frame, while a source is
     *     open, when a close came first, and for an unknown identifier
     */
    public static native boolean nOpenFFmpegContentFrom(int id, String location, int startingFrame);

    /**
     * Closes the video; see the class's section on threads for what it waits for. Does nothing for
     * an unknown identifier.
     *
     * @param id the calibrator
     */
    public static native void nCloseFFmpegContent(int id);

    /**
     * Opens a GStreamer pipeline and starts the reader.
     *
     * @param id the calibrator
     * @param pipeline the pipeline, ending in an appsink
     * @return whether it opened; false while a source is open, and for an unknown identifier
     */
    public static native boolean nOpenGstreamerPipe(int id, String pipeline);

    /**
     * Closes the pipeline; see the class's section on threads for what it waits for. Does nothing
     * for an unknown identifier.
     *
     * @param id the calibrator
     */
    public static native void nCloseGstreamerPipe(int id);

    /**
     * Shows every processed frame in the window "Preview"; without a display it is refused with an
     * error line. Does nothing for an unknown identifier.
     *
     * @param id the calibrator
     */
    public static native void nOpenPreview(int id);

    /**
     * Closes the preview window. Does nothing for an unknown identifier.
     *
     * @param id the calibrator
     */
    public static native void nClosePreview(int id);

    // Pushed frames

    /**
     * Starts the grabber thread of Base64 JPEG frames. Does nothing for an unknown identifier.
     *
     * @param id the calibrator
     */
    public static native void nOpenJpegB64FrameGrabber(int id);

    /**
     * Stops the grabber thread of Base64 JPEG frames after at most one more frame, without waiting
     * for it; a waiting frame is dropped. Does nothing for an unknown identifier.
     *
     * @param id the calibrator
     */
    public static native void nCloseJpegB64FrameGrabber(int id);

    /**
     * Pushes a Base64 JPEG frame: detected, previewed and delivered to the listener on this thread,
     * or on the grabber's while it runs. A push arriving while a frame of its kind is processed is
     * dropped. Does nothing for an unknown identifier.
     *
     * @param id the calibrator
     * @param image the frame as Base64 JPEG text
     * @param frameTag the caller's number for the frame; it stays with a waiting frame and is not
     *     otherwise used
     */
    public static native void nNextFrameJpegB64(int id, String image, int frameTag);

    /**
     * Starts the grabber thread of raw frames. Does nothing for an unknown identifier.
     *
     * @param id the calibrator
     */
    public static native void nOpenRGBFrameGrabber(int id);

    /**
     * Stops the grabber thread of raw frames after at most one more frame, without waiting for it;
     * a waiting frame is dropped. Does nothing for an unknown identifier.
     *
     * @param id the calibrator
     */
    public static native void nCloseRGBFrameGrabber(int id);

    /**
     * Pushes a raw camera frame, converted to BGR and processed on this thread, or on the
     * grabber's while it runs. A buffer too short for its format or size is logged ("ERROR: Frame
     * buffer has a wrong format. Cannot decode incoming frame.") and dropped, so is an unknown
     * format text ("Non valid image format."). Does nothing for an unknown identifier.
     *
     * @param id the calibrator
     * @param data the buffer; YUV rows may be padded, the row step is then (2 x length / 3) / height
     * @param width frame width, positive (even for the YUV formats)
     * @param height frame height, positive (even for the YUV formats)
     * @param format {@link #FORMAT_I420}, {@link #FORMAT_YV12}, {@link #FORMAT_NV12},
     *     {@link #FORMAT_NV21} or {@link #FORMAT_RGB}, case-sensitive
     * @param frameTag the caller's number for the frame; it stays with a waiting frame and is not
     *     otherwise used
     */
    public static native void nNextFrame(int id, byte[] data, int width, int height, String format, int frameTag);

    // Listener

    /**
     * Registers this Java VM with the calibrator (done by {@link #nNewCalibrator} already).
     *
     * @param id the calibrator
     */
    public static native void nRegisterJavaVM(int id);

    /**
     * Registers {@code listener} for every processed frame, replacing an earlier one, or with null
     * stops delivery; a replaced listener is released. See the class's section on threads for the
     * thread it is called on and what it may do there.
     *
     * @param id the calibrator
     * @param listener the listener, or null
     * @param sendFrames the listener gets each frame as JPEG of quality 70; otherwise one byte 0
     * @param width width of the frames sent; they are resized only when width and height are above 0
     * @param height height of the frames sent
     */
    public static native void nRegisterCalibrationListener(int id, JNICalibrationListener listener, boolean sendFrames,
            int width, int height);

    // Process-wide

    /** Logs that the console logger cannot be switched off; changes nothing. */
    public static native void nDisableConsoleLogger();

    /** Logs that there is no file logger; changes nothing. */
    public static native void nDisableFileLogger();

    /**
     * Sets the log level of the library's lines on standard output.
     *
     * @param level {@link #LOG_OFF} to {@link #LOG_TRACE}; any other value gives {@link #LOG_INFO}
     */
    public static native void nSetLogLevel(int level);

    /**
     * The library's version.
     *
     * @return the version, "5.1.0"
     */
    public static native String nGetVersion();

    /**
     * OpenCV's build information.
     *
     * @return the text OpenCV gives
     */
    public static native String nGetOpenCVBuildInfo();
}
