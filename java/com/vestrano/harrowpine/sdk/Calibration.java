package com.vestrano.harrowpine.sdk;

/**
 * The calibration library for Java: static native methods over the native library
 * {@code libCalibration.so}, each naming one calibrator by the identifier that
 * {@link #nNewCalibrator} returned.
 *
 * <p>The library is loaded when the class is first used: from the file named by the system
 * property {@value #LIBRARY_PATH_PROPERTY} when it is set, otherwise by
 * {@code System.loadLibrary("Calibration")} from {@code java.library.path}.
 *
 * <p>An identifier that names no calibrator is logged by the library and answered with a fixed
 * default, given with each method. A failure inside the library (a text that is not the JSON it
 * should be, an OpenCV error) arrives as an {@link IllegalArgumentException} for bad input or a
 * {@link RuntimeException} otherwise; a null argument gives an {@link IllegalArgumentException}.
 *
 * <p>Threads: every method runs on the calling thread. Do not call {@link #nNewCalibrator} or
 * {@link #nDeleteCalibrator} while another call is running on another thread, and do not let two
 * {@link #nDetectPattern} calls overlap. The listener is called on the thread that processed the
 * frame: the pushing thread, or the calibrator's own reader or grabber thread.
 */
public final class Calibration {
    /** The system property that names the native library file to load, as an absolute path. */
    public static final String LIBRARY_PATH_PROPERTY = "lensquire.library.path";

    /** Calibration modes of {@link #nNewCalibrator}. */
    public static final int MONOCULAR = 0;
    public static final int STEREO = 1;

    /** Distortion models of the solves. */
    public static final int MODEL_CLASSIC = 10;
    public static final int MODEL_RATIONAL = 20;
    public static final int MODEL_FULL = 30;

    /** Status codes of {@link #nGetStatus} and of the replies' "ii" member. */
    public static final int STATUS_NOT_READY = 100;
    public static final int STATUS_READY = 200;
    public static final int STATUS_COMPLETED = 300;
    public static final int STATUS_PROGRESS = 400;

    /** Raw frame formats of {@link #nNextFrame}. */
    public static final String FORMAT_I420 = "I420";
    public static final String FORMAT_YV12 = "YV12";
    public static final String FORMAT_NV12 = "NV12";
    public static final String FORMAT_NV21 = "NV21";
    public static final String FORMAT_RGB = "8BPS";

    /** Log levels of {@link #nSetLogLevel}: 0 silences the log. */
    public static final int LOG_OFF = 0;
    public static final int LOG_ERROR = 1;
    public static final int LOG_WARNING = 2;
    public static final int LOG_INFO = 3;
    public static final int LOG_DEBUG = 4;
    public static final int LOG_TRACE = 5;

    static {
        final String path = System.getProperty(LIBRARY_PATH_PROPERTY);
        try {
            if (path != null && !path.isEmpty()) {
                System.load(path);
            } else {
                System.loadLibrary("Calibration");
            }
        } catch (UnsatisfiedLinkError error) {
            final String where = path != null && !path.isEmpty()
                    ? "from " + path + " (" + LIBRARY_PATH_PROPERTY + ")"
                    : "libCalibration.so from java.library.path (" + System.getProperty("java.library.path")
                            + "); set -Djava.library.path=DIR or -D" + LIBRARY_PATH_PROPERTY + "=FILE";
            final UnsatisfiedLinkError clear =
                    new UnsatisfiedLinkError("Cannot load the calibration library " + where + ": " + error.getMessage());
            clear.initCause(error);
            throw clear;
        }
    }

    private Calibration() {}

    // Registry

    /**
     * Creates a calibrator for a circle grid of {@code patternWidth} circles a row and
     * {@code patternHeight} rows, grid unit {@code hdist}, mode {@link #MONOCULAR} or
     * {@link #STEREO}, frames of {@code imgWidth} x {@code imgHeight}, and registers this Java VM
     * with it so that its threads can call the listener.
     *
     * @return the new identifier: 0 for the first calibrator of the process, then counting up;
     *     never handed out twice
     */
    public static native int nNewCalibrator(int patternWidth, int patternHeight, float hdist, int mode, int imgWidth,
            int imgHeight);

    /** Destroys the calibrator. @return true; false for an unknown identifier */
    public static native boolean nDeleteCalibrator(int id);

    /** Forgets the snapshots and results. Does nothing for an unknown identifier. */
    public static native void nResetCalibrator(int id);

    // Detection

    /**
     * Detects the target in a Base64 JPEG frame and draws the overlay into it.
     *
     * @param quality JPEG quality of the returned frame, kept for later calls
     * @return the annotated frame as Base64 JPEG (also when no target was found); the text
     *     unchanged for an unknown identifier or a text that is not an image
     */
    public static native String nDetectPattern(int id, String image, int quality);

    /** @return whether the last detection found the target; false for an unknown identifier */
    public static native boolean nIsDetected(int id);

    /** Mirrors the frames left to right before detection. Does nothing for an unknown identifier. */
    public static native void nSetFlip(int id, boolean flip);

    /** @return whether frames are mirrored; false for an unknown identifier */
    public static native boolean nGetFlip(int id);

    // Guided capture

    /**
     * Starts the guided capture with the pose model file at {@code modelPath}.
     *
     * @return true; false for an unknown identifier
     * @throws IllegalArgumentException when the file is not a pose model
     */
    public static native boolean nStartAssistant(int id, String modelPath);

    /** Stops the guided capture. @return true; false for an unknown identifier */
    public static native boolean nStopAssistant(int id);

    /** @return the index of the pose to reach next, -1 without guided capture; -3 for an unknown identifier */
    public static native int nGetAssistantGoal(int id);

    // Snapshots

    /** Stores the last detection as a snapshot. @return whether one was stored; false for an unknown identifier */
    public static native boolean nAddPicture(int id);

    /** As {@link #nAddPicture}, answered with a JSON reply; "c" "error", "it" "ID not found." for an unknown identifier. */
    public static native String nAddPictureOxa(int id);

    /** Stores the last detection of both cameras. @return whether one was stored; false for an unknown identifier */
    public static native boolean nAddStereoPicture(int id);

    /** As {@link #nAddStereoPicture}, answered with a JSON reply; the error reply for an unknown identifier. */
    public static native String nAddStereoPictureOxa(int id);

    /** @return the number of snapshots stored; -2 for an unknown identifier */
    public static native int nGetPictureCount(int id);

    // Solves

    /**
     * Starts the single-camera solve with {@code model} ({@link #MODEL_CLASSIC}, ...) and returns
     * at once; {@link #nGetStatus} tells the outcome. Does nothing for an unknown identifier.
     */
    public static native void nCalibrate(int id, int model);

    /**
     * As {@link #nCalibrate}, answered with a JSON reply whose "c" is "success" once the solve has
     * started; the error reply for an unknown identifier.
     */
    public static native String nCalibrateOxa(int id, int model);

    /**
     * Solves the stereo pair on the calling thread from the two single-camera result texts (as
     * {@link #nGetCalibrationJSON} returns them, not paths). Does nothing for an unknown identifier.
     *
     * @throws IllegalArgumentException when a result text is not a result document
     */
    public static native void nCalibrateStereo(int id, String leftResult, String rightResult, int model);

    /**
     * As {@link #nCalibrateStereo}, but started in the background and answered with a JSON reply;
     * the error reply for an unknown identifier.
     */
    public static native String nCalibrateStereoOxa(int id, String leftResult, String rightResult, int model);

    // Status and results

    /** @return the status code ({@link #STATUS_NOT_READY}, ...); -1 for an unknown identifier */
    public static native int nGetStatus(int id);

    /**
     * @return the status reply, a JSON text with "c", "it", "ii" (status), "ni" (snapshots) and
     *     "cj" (the result document) once completed; the error reply, with "id", for an unknown
     *     identifier
     */
    public static native String nGetStatusOxa(int id);

    /** @return the RMS reprojection error of the last solve; -2.0 for an unknown identifier */
    public static native float nGetError(int id);

    /**
     * @param toFile also write the result to {@code path} (".json" appended; an empty path names
     *     the file by date)
     * @return the result document as JSON text, empty before a completed solve; empty for an
     *     unknown identifier
     */
    public static native String nGetCalibrationJSON(int id, boolean toFile, String path);

    // Frame sources, read on the calibrator's own reader thread

    /** Opens camera {@code index}. @return whether it opened; false for an unknown identifier */
    public static native boolean nOpenNativeCamera(int id, int index, int width, int height, int fps, int splitSelect);

    /** Closes the camera. Does nothing for an unknown identifier. */
    public static native void nCloseNativeCamera(int id);

    /** Opens a camera pair. @return whether both opened; false for an unknown identifier */
    public static native boolean nOpenNativeStereoCamera(int id, int leftIndex, int rightIndex, int width, int height,
            int fps);

    /** Closes both cameras of the pair. Does nothing for an unknown identifier. */
    public static native void nCloseStereoNativeCamera(int id);

    /** Opens a video file or URL. @return whether it opened; false for an unknown identifier */
    public static native boolean nOpenFFmpegContent(int id, String content);

    /** Closes the video. Does nothing for an unknown identifier. */
    public static native void nCloseFFmpegContent(int id);

    /** Opens a GStreamer pipeline ending in an appsink. @return whether it opened; false for an unknown identifier */
    public static native boolean nOpenGstreamerPipe(int id, String pipeline);

    /** Closes the pipeline. Does nothing for an unknown identifier. */
    public static native void nCloseGstreamerPipe(int id);

    /** Shows the frames read in a window. Does nothing for an unknown identifier. */
    public static native void nOpenPreview(int id);

    /** Closes the preview window. Does nothing for an unknown identifier. */
    public static native void nClosePreview(int id);

    // Pushed frames

    /** Starts the grabber thread of Base64 JPEG frames. Does nothing for an unknown identifier. */
    public static native void nOpenJpegB64FrameGrabber(int id);

    /** Stops the grabber thread of Base64 JPEG frames. Does nothing for an unknown identifier. */
    public static native void nCloseJpegB64FrameGrabber(int id);

    /**
     * Pushes a Base64 JPEG frame: processed on this thread, or on the grabber's while it runs.
     * Does nothing for an unknown identifier.
     */
    public static native void nNextFrameJpegB64(int id, String image, int frameTag);

    /** Starts the grabber thread of raw frames. Does nothing for an unknown identifier. */
    public static native void nOpenRGBFrameGrabber(int id);

    /** Stops the grabber thread of raw frames. Does nothing for an unknown identifier. */
    public static native void nCloseRGBFrameGrabber(int id);

    /**
     * Pushes a raw camera frame: {@link #FORMAT_I420}, {@link #FORMAT_YV12}, {@link #FORMAT_NV12},
     * {@link #FORMAT_NV21} (rows may be padded: the row step is then derived from the length) or
     * {@link #FORMAT_RGB} (packed R, G, B). It is converted to BGR and processed on this thread,
     * or on the grabber's while it runs. A buffer too short for its format or size, or an unknown
     * format text, is logged and dropped. Does nothing for an unknown identifier.
     */
    public static native void nNextFrame(int id, byte[] data, int width, int height, String format, int frameTag);

    // Listener

    /** Registers this Java VM with the calibrator (done by {@link #nNewCalibrator} already). */
    public static native void nRegisterJavaVM(int id);

    /**
     * Registers {@code listener} for every processed frame, or with null stops delivery.
     *
     * @param sendFrames the listener gets each frame as JPEG; otherwise one byte 0
     * @param width width of the frames sent; they are resized only when width and height are above 0
     */
    public static native void nRegisterCalibrationListener(int id, JNICalibrationListener listener, boolean sendFrames,
            int width, int height);

    // Process-wide

    /** Logs that the console logger cannot be switched off; changes nothing. */
    public static native void nDisableConsoleLogger();

    /** Logs that there is no file logger; changes nothing. */
    public static native void nDisableFileLogger();

    /** Sets the log level, {@link #LOG_OFF} to {@link #LOG_TRACE}; any other value gives {@link #LOG_INFO}. */
    public static native void nSetLogLevel(int level);

    /** @return the library version, such as "5.1.0" */
    public static native String nGetVersion();

    /** @return OpenCV's build information */
    public static native String nGetOpenCVBuildInfo();
}
