package com.vestrano.harrowpine.sdk;

import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.function.Consumer;

/**
 * One calibrator of the native library: it detects the 4 x 11 asymmetric circle grid in the frames
 * it is given, stores snapshots, solves for the camera and reports its status and result.
 *
 * <p>A calibrator holds native resources (threads, frames, a source): use it in a
 * try-with-resources statement or call {@link #close()}. After the close every method but
 * {@link #close()}, {@link #id()} and {@link #isClosed()} throws {@link IllegalStateException}.
 *
 * <pre>{@code
 * try (Calibrator calibrator = new Calibrator(640, 480, 0.02f, Mode.MONOCULAR)) {
 *     calibrator.pushFrame(nv21, 640, 480, FrameFormat.NV21);
 *     calibrator.takeSnapshot();
 *     // ... five snapshots or more
 *     calibrator.calibrate(Model.CLASSIC);
 *     CalibrationResult result = calibrator.awaitResult(Duration.ofMinutes(1));
 * }
 * }</pre>
 *
 * <h2>Threads</h2>
 *
 * <p>Any thread may call any method; each runs on the calling thread. {@link #status()} never
 * waits for a detection or a solve in progress, so a UI thread may poll it. A {@link #close()} made
 * while other threads call the calibrator lets their calls finish first; a call that starts after
 * it throws {@link IllegalStateException}.
 *
 * <p>The {@link FrameListener} is called once for every processed frame, on the thread that
 * processed it:
 * <ul>
 *   <li>the pushing thread, inside {@link #pushFrame}, while no grabber runs;
 *   <li>the grabber's thread ("RGB frame grabber") while the grabber runs ({@link #openGrabber}):
 *       a pushed frame then waits in the grabber's one slot, the newest winning, and
 *       {@link #pushFrame} returns at once;
 *   <li>the calibrator's reader thread ("Lensquire frame reader") for the frames of a camera, video
 *       or pipeline ({@link #openCamera}, {@link #openVideo}, {@link #openPipeline}).
 * </ul>
 * The reader and grabber threads are daemon threads of the VM. A listener may call any method of
 * its calibrator, {@link #close()} and {@link #closeSource()} included (they then return at once);
 * it must not block for long, as it holds up the frames of its thread. An exception it throws is
 * logged by the library and the next frame is delivered as usual.
 *
 * <p>Solves run on threads of their own: {@link #calibrate(Model)} returns at once, and
 * {@link #awaitResult(Duration)} waits for the outcome. The log handler
 * ({@link #setLogHandler(Consumer)}) is called on whichever thread logs, library threads included.
 *
 * <h2>Errors</h2>
 *
 * <p>What the library refuses arrives as an exception: {@link IllegalArgumentException} for bad
 * arguments (the library's line as its message where it gave one), {@link IllegalStateException}
 * for a call the calibrator's state does not allow, {@link CalibrationException} for a failure of
 * the library (a solve without a result, a source that did not open). A method never returns
 * normally from a call the library refused.
 */
public final class Calibrator implements AutoCloseable {
    /** Circles in a row of the library's grid. */
    public static final int GRID_COLUMNS = 4;
    /** Rows of the library's grid. */
    public static final int GRID_ROWS = 11;

    private static final long POLL_MILLIS = 5;

    private enum Source {
        NONE, CAMERA, STEREO_CAMERA, VIDEO, PIPELINE
    }

    private final int id;
    private final Mode mode;
    private final Object lock = new Object();
    private volatile boolean closed;
    private Source source = Source.NONE;  // guarded by lock
    private FrameFormat grabberFormat;    // guarded by lock; null while no grabber runs
    private long solveBaseline = -1;      // guarded by lock: the ended solves before the awaited one
    private long cancelledBaseline = -1;  // guarded by lock: the solveBaseline of the solve cancel() stopped

    /**
     * Creates a calibrator for the library's 4 x 11 asymmetric circle grid.
     *
     * @param width width of the working frame every frame is scaled and cropped to
     * @param height its height; the working frame holds at most 7680 x 4320 pixels
     * @param hdist the grid unit in metres: rows are {@code hdist} apart, circles of a row twice that
     * @param mode a single camera or a stereo pair
     * @throws IllegalArgumentException when the library refuses the sizes or {@code hdist}, with the
     *     library's line as its message, or when {@code mode} is null
     */
    public Calibrator(int width, int height, float hdist, Mode mode) {
        if (mode == null) throw new IllegalArgumentException("The mode is null.");
        this.mode = mode;
        this.id = Calibration.nNewCalibrator(GRID_COLUMNS, GRID_ROWS, hdist, mode.code(), width, height);
    }

    /**
     * The library's version.
     *
     * @return the version, as "5.1.0"
     */
    public static String version() {
        return Calibration.nGetVersion();
    }

    /**
     * Routes the library's log lines, as "ERROR : Cannot save file: x.json", to {@code handler}
     * instead of standard output, for every calibrator of the process; null restores standard
     * output, the default. The handler is called on the thread that logs (see the section on
     * threads), so it must be thread-safe and quick; a line it throws on goes to standard output.
     * Which lines are logged is set by {@link Calibration#nSetLogLevel(int)}.
     *
     * @param handler the handler, or null
     */
    public static void setLogHandler(Consumer<String> handler) {
        NativeExtras.nSetLogHandler(handler);
    }

    /**
     * The library's identifier of this calibrator, for the methods of {@link Calibration}.
     *
     * @return the identifier; still the same after the close
     */
    public int id() {
        return id;
    }

    /**
     * The mode this calibrator was created with.
     *
     * @return the mode
     */
    public Mode mode() {
        return mode;
    }

    /**
     * Tells whether {@link #close()} was called.
     *
     * @return true once closed
     */
    public boolean isClosed() {
        return closed;
    }

    /**
     * Ends the calibrator: its source, grabber and solves end (a running solve is stopped, as by
     * {@link #cancel()}, so the close does not wait for it to finish), its listener is released. A
     * second close does nothing. Called from the listener, it returns at once and the library finishes the
     * close on a thread of its own.
     */
    @Override
    public void close() {
        synchronized (lock) {
            if (closed) return;
            closed = true;
            source = Source.NONE;
            grabberFormat = null;
        }
        Calibration.nDeleteCalibrator(id);
    }

    private void ensureOpen() {
        if (closed) throw new IllegalStateException("Calibrator " + id + " is closed.");
    }

    /**
     * The status now; never waits for a detection or a solve in progress.
     *
     * @return the status
     * @throws IllegalStateException after the close
     */
    public CalibrationStatus status() {
        ensureOpen();
        final String reply = Calibration.nGetStatusOxa(id);
        final long dropped = NativeExtras.nDroppedFrames(id);
        ensureOpen();  // a close on another thread meanwhile
        return CalibrationStatus.parse(reply, Math.max(0, dropped));
    }

    /**
     * Pushes a raw frame with the tag -1; see {@link #pushFrame(byte[], int, int, FrameFormat, int)}.
     *
     * @param data the frame
     * @param width frame width, positive (even for the YUV layouts)
     * @param height frame height, positive (even for the YUV layouts)
     * @param format the frame's layout
     * @throws IllegalArgumentException for a frame the library would refuse
     * @throws IllegalStateException after the close, or while a grabber of another layout runs
     */
    public void pushFrame(byte[] data, int width, int height, FrameFormat format) {
        pushFrame(data, width, height, format, -1);
    }

    /**
     * Pushes a raw camera frame: it is detected and delivered to the listener, with
     * {@code frameTag}, on this thread, or on the grabber's while it runs (the frame then waits in
     * the grabber's slot and this method returns at once; a frame a newer one replaces there is
     * dropped and counted in {@link CalibrationStatus#framesDropped()}).
     *
     * @param data the frame; YUV rows may be padded, the row step is then (2 x length / 3) / height
     * @param width frame width, positive (even for the YUV layouts)
     * @param height frame height, positive (even for the YUV layouts)
     * @param format the frame's layout
     * @param frameTag the caller's number for the frame, given back to the listener
     * @throws IllegalArgumentException for a null buffer or layout, a size that is not positive
     *     (or odd, for a YUV layout), or a buffer too short for its size: "Frame buffer has a wrong
     *     format. Cannot decode incoming frame."
     * @throws IllegalStateException after the close, or while a grabber of another layout runs
     */
    public void pushFrame(byte[] data, int width, int height, FrameFormat format, int frameTag) {
        ensureOpen();
        if (data == null) throw new IllegalArgumentException("The frame is null.");
        if (format == null) throw new IllegalArgumentException("The frame format is null.");
        if (width <= 0 || height <= 0 || (format.isYuv() && (width % 2 != 0 || height % 2 != 0))) {
            throw new IllegalArgumentException("The frame size " + width + " x " + height + " is refused for " + format
                    + (format.isYuv() ? ": both must be positive and even." : ": both must be positive."));
        }
        if (data.length < format.minimumLength(width, height)) {
            throw new IllegalArgumentException("Frame buffer has a wrong format. Cannot decode incoming frame. ("
                    + data.length + " bytes for " + format + " " + width + " x " + height + ")");
        }
        final FrameFormat running;
        synchronized (lock) {
            running = grabberFormat;
        }
        if (running != null && running != format) {
            throw new IllegalStateException("The grabber takes " + running + " frames, not " + format + ".");
        }
        Calibration.nNextFrame(id, format == FrameFormat.BGR ? swapRedBlue(data, width, height) : data, width, height,
                format.bridgeName(), frameTag);
    }

    private static byte[] swapRedBlue(byte[] bgr, int width, int height) {
        final int length = width * height * 3;
        final byte[] rgb = new byte[length];
        for (int i = 0; i < length; i += 3) {
            rgb[i] = bgr[i + 2];
            rgb[i + 1] = bgr[i + 1];
            rgb[i + 2] = bgr[i];
        }
        return rgb;
    }

    /**
     * Stores the last detection as a snapshot (of both views for a stereo pair); five make the
     * state {@link State#READY}.
     *
     * @return true when a snapshot was recorded; false when the last frame showed no target
     * @throws IllegalStateException after the close, or while a solve runs
     */
    public boolean takeSnapshot() {
        ensureOpen();
        if (Calibration.nGetStatus(id) == Calibration.STATUS_PROGRESS) {
            throw new IllegalStateException("A solve runs: no snapshot is taken meanwhile.");
        }
        final String reply = mode == Mode.STEREO ? Calibration.nAddStereoPictureOxa(id) : Calibration.nAddPictureOxa(id);
        final Map<String, Object> members = Json.parseObject(reply);
        if ("ID not found.".equals(members.get("it"))) ensureOpen();
        return "success".equals(members.get("c"));
    }

    /**
     * Forgets the snapshots and the result.
     *
     * @throws IllegalStateException after the close, or while a solve runs
     */
    public void reset() {
        ensureOpen();
        if (Calibration.nGetStatus(id) == Calibration.STATUS_PROGRESS) {
            throw new IllegalStateException("A solve runs: the calibrator is not reset meanwhile.");
        }
        Calibration.nResetCalibrator(id);
    }

    /**
     * Starts the single-camera solve on a thread of its own and returns; from the return on
     * {@link #status()} is {@link State#CALIBRATING} until the solve ends, and its outcome is given
     * by {@link #awaitResult(Duration)}.
     *
     * @param model the distortion model
     * @throws IllegalArgumentException for a null model
     * @throws IllegalStateException after the close, for a stereo calibrator, while a solve runs,
     *     or with fewer than five snapshots: "Can't compute calibration. At least 5 pictures are
     *     needed. Current: N"
     */
    public void calibrate(Model model) {
        ensureOpen();
        if (model == null) throw new IllegalArgumentException("The model is null.");
        if (mode != Mode.MONOCULAR) throw new IllegalStateException("A stereo calibrator is solved by calibrateStereo.");
        synchronized (lock) {
            ensureOpen();
            final CalibrationStatus status = status();
            if (status.state() == State.CALIBRATING) throw new IllegalStateException("A solve runs already.");
            if (status.snapshots() < 5) {
                throw new IllegalStateException(
                        "Can't compute calibration. At least 5 pictures are needed. Current: " + status.snapshots());
            }
            final long ended = NativeExtras.nEndedSolves(id);
            final Map<String, Object> reply = Json.parseObject(Calibration.nCalibrateOxa(id, model.code()));
            if (!"success".equals(reply.get("c"))) {
                ensureOpen();
                throw new IllegalArgumentException(String.valueOf(reply.get("it")));
            }
            solveBaseline = ended;
        }
    }

    /**
     * Starts the solve of a stereo pair's pose on a thread of its own from the single-camera results
     * of its two cameras, keeping their intrinsics; its outcome is given by
     * {@link #awaitResult(Duration)}.
     *
     * @param left the left camera's result, of the rational or full model
     * @param right the right camera's result, of the rational or full model
     * @param model the distortion model
     * @throws IllegalArgumentException for a null argument
     * @throws IllegalStateException after the close, for a single-camera calibrator, or while a
     *     solve runs
     */
    public void calibrateStereo(CalibrationResult left, CalibrationResult right, Model model) {
        ensureOpen();
        if (left == null || right == null || model == null) throw new IllegalArgumentException("An argument is null.");
        if (mode != Mode.STEREO) throw new IllegalStateException("A single-camera calibrator is solved by calibrate.");
        synchronized (lock) {
            ensureOpen();
            if (Calibration.nGetStatus(id) == Calibration.STATUS_PROGRESS) {
                throw new IllegalStateException("A solve runs already.");
            }
            final long ended = NativeExtras.nEndedSolves(id);
            final Map<String, Object> reply =
                    Json.parseObject(Calibration.nCalibrateStereoOxa(id, left.json(), right.json(), model.code()));
            if (!"success".equals(reply.get("c"))) throw new IllegalArgumentException(String.valueOf(reply.get("it")));
            solveBaseline = ended;
        }
    }

    /**
     * Stops the running solve (of {@link #calibrate(Model)}, {@link #calibrateStereo} or the guided
     * capture) and returns once it has ended, within milliseconds: the library's solver stops
     * between iterations and between views. The calibrator is then as before the solve: state,
     * snapshots and earlier result as they were, no new result; {@link #awaitResult(Duration)} for
     * that solve throws {@link CalibrationException} ("The solve was cancelled."). A solve may be
     * started again. Safe to call from a UI thread.
     *
     * @return true when a solve ran and was stopped, false when none ran
     * @throws IllegalStateException after the close
     */
    public boolean cancel() {
        final long awaited;
        synchronized (lock) {
            ensureOpen();
            awaited = solveBaseline;
        }
        final boolean stopped = Calibration.nCancelCalibration(id);
        synchronized (lock) {
            if (stopped && solveBaseline == awaited) cancelledBaseline = awaited;
        }
        return stopped;
    }

    /**
     * Waits for the solve started last, by {@link #calibrate(Model)}, {@link #calibrateStereo} or
     * the guided capture's last pose (see {@link #startAssistant(Path)}), and gives its result.
     * Without a solve started, the result of a completed one is given at once.
     *
     * @param timeout how long to wait at most
     * @return the result
     * @throws CalibrationException when the solve ended without a result, with the library's error,
     *     or was stopped by {@link #cancel()}
     * @throws TimeoutException when the solve has not ended within {@code timeout}
     * @throws InterruptedException when the waiting thread is interrupted
     * @throws IllegalStateException after the close, or when no solve was started and none has
     *     completed
     */
    public CalibrationResult awaitResult(Duration timeout) throws TimeoutException, InterruptedException {
        ensureOpen();
        if (timeout == null) throw new IllegalArgumentException("The timeout is null.");
        final long baseline;
        synchronized (lock) {
            baseline = solveBaseline;
        }
        if (baseline < 0) {
            final CalibrationStatus status = status();
            if (status.state() == State.COMPLETED && status.result().isPresent()) return status.result().get();
            throw new IllegalStateException("No solve was started.");
        }
        final long deadline = System.nanoTime() + timeout.toNanos();
        while (NativeExtras.nEndedSolves(id) <= baseline) {
            ensureOpen();
            final long left = deadline - System.nanoTime();
            if (left <= 0) throw new TimeoutException("The solve has not ended within " + timeout + ".");
            TimeUnit.NANOSECONDS.sleep(Math.min(left, TimeUnit.MILLISECONDS.toNanos(POLL_MILLIS)));
        }
        final boolean cancelled;
        synchronized (lock) {
            cancelled = baseline == cancelledBaseline;
        }
        // A cancelled solve leaves an earlier result in place, which is not this solve's.
        if (cancelled) throw new CalibrationException("The solve was cancelled.");
        final CalibrationStatus status = status();
        if (status.state() == State.COMPLETED && status.result().isPresent()) return status.result().get();
        final String error = NativeExtras.nLastSolveError(id);
        throw new CalibrationException(error.isEmpty() ? "The solve ended without a result." : error);
    }

    /**
     * Calls {@code listener} for every processed frame, replacing an earlier listener. See the
     * section on threads for the thread it is called on.
     *
     * @param listener the listener
     * @param sendFrames give the listener each frame as JPEG; otherwise it gets an empty array
     * @param width width of the frames sent; they are resized only when width and height are above 0
     * @param height height of the frames sent
     * @throws IllegalArgumentException for a null listener
     * @throws IllegalStateException after the close
     */
    public void setListener(FrameListener listener, boolean sendFrames, int width, int height) {
        ensureOpen();
        if (listener == null) throw new IllegalArgumentException("The listener is null; removeListener removes one.");
        final byte[] none = new byte[0];
        Calibration.nRegisterCalibrationListener(id, (frame, reply) -> {
            final int tag = NativeExtras.nDeliveredFrameTag();
            final long dropped = NativeExtras.nDroppedFrames(id);
            listener.onFrame(sendFrames ? frame : none, CalibrationStatus.parse(reply, Math.max(0, dropped)), tag);
        }, sendFrames, width, height);
    }

    /**
     * Stops the delivery to the listener and releases it.
     *
     * @throws IllegalStateException after the close
     */
    public void removeListener() {
        ensureOpen();
        Calibration.nRegisterCalibrationListener(id, null, false, 0, 0);
    }

    /**
     * Starts the guided capture: each detection that matches the model's next pose becomes a
     * snapshot, and after the last pose the rational solve starts by itself (await it with
     * {@link #awaitResult(Duration)}).
     *
     * @param poseModel the pose model file, as {@code share/pose_model_640x480.json}
     * @throws IllegalArgumentException when the file cannot be read or is not a pose model of the
     *     calibrator's frame size; the guided capture is then inactive
     * @throws IllegalStateException after the close
     */
    public void startAssistant(Path poseModel) {
        ensureOpen();
        if (poseModel == null) throw new IllegalArgumentException("The pose model path is null.");
        if (!Files.isRegularFile(poseModel) || !Files.isReadable(poseModel)) {
            throw new IllegalArgumentException("Cannot read the pose model " + poseModel + ".");
        }
        synchronized (lock) {
            final long ended = NativeExtras.nEndedSolves(id);
            Calibration.nStartAssistant(id, poseModel.toString());
            ensureOpen();
            if (Calibration.nGetAssistantGoal(id) < 0) {
                throw new IllegalArgumentException("Cannot use the pose model " + poseModel + ".");
            }
            solveBaseline = ended;
        }
    }

    /**
     * Stops the guided capture.
     *
     * @throws IllegalStateException after the close
     */
    public void stopAssistant() {
        ensureOpen();
        Calibration.nStopAssistant(id);
    }

    /**
     * Opens a video file or stream location and starts the reader thread, which delivers its frames
     * to the listener with the tag -1.
     *
     * @param location the file or location, optionally followed by " startingFrame=N"
     * @throws IllegalArgumentException for a null location
     * @throws IllegalStateException after the close, or while a source is open
     * @throws CalibrationException when it does not open
     */
    public void openVideo(String location) {
        if (location == null) throw new IllegalArgumentException("The location is null.");
        open(Source.VIDEO, "video " + location, () -> Calibration.nOpenFFmpegContent(id, location));
    }

    /**
     * Opens a camera (MJPG) and starts the reader thread. A camera that gives two views side by
     * side is detected on its left half, or on both as a pair by a stereo calibrator.
     *
     * @param index the camera
     * @param width frame width asked of the camera
     * @param height frame height asked of the camera
     * @param fps frame rate asked of the camera
     * @throws IllegalStateException after the close, or while a source is open
     * @throws CalibrationException when it does not open
     */
    public void openCamera(int index, int width, int height, int fps) {
        final int split = mode == Mode.STEREO ? 0 : -1;
        open(Source.CAMERA, "camera " + index,
                () -> Calibration.nOpenNativeCamera(id, index, width, height, fps, split));
    }

    /**
     * Opens a camera pair for a stereo calibrator and starts the reader thread.
     *
     * @param leftIndex the left camera
     * @param rightIndex the right camera
     * @param width frame width asked of both
     * @param height frame height asked of both
     * @param fps frame rate asked of both
     * @throws IllegalStateException after the close, for a single-camera calibrator, or while a
     *     source is open
     * @throws CalibrationException when they do not open
     */
    public void openStereoCamera(int leftIndex, int rightIndex, int width, int height, int fps) {
        if (mode != Mode.STEREO) throw new IllegalStateException("A camera pair needs a stereo calibrator.");
        open(Source.STEREO_CAMERA, "cameras " + leftIndex + " and " + rightIndex,
                () -> Calibration.nOpenNativeStereoCamera(id, leftIndex, rightIndex, width, height, fps));
    }

    /**
     * Opens a GStreamer pipeline ending in an appsink and starts the reader thread.
     *
     * @param pipeline the pipeline
     * @throws IllegalArgumentException for a null pipeline
     * @throws IllegalStateException after the close, or while a source is open
     * @throws CalibrationException when it does not open
     */
    public void openPipeline(String pipeline) {
        if (pipeline == null) throw new IllegalArgumentException("The pipeline is null.");
        open(Source.PIPELINE, "pipeline " + pipeline, () -> Calibration.nOpenGstreamerPipe(id, pipeline));
    }

    private interface Opener {
        boolean open();
    }

    private void open(Source kind, String what, Opener opener) {
        ensureOpen();
        synchronized (lock) {
            ensureOpen();
            if (source != Source.NONE) throw new IllegalStateException("A source is open: close it first.");
            if (!opener.open()) {
                ensureOpen();
                throw new CalibrationException("Cannot open the " + what + ".");
            }
            source = kind;
        }
    }

    /**
     * Closes the open camera, video or pipeline; does nothing when none is open. From another
     * thread than the reader's it waits until the reader has ended (at most two seconds for a read
     * the source does not answer); from the listener it returns at once.
     *
     * @throws IllegalStateException after the close
     */
    public void closeSource() {
        ensureOpen();
        final Source open;
        synchronized (lock) {
            open = source;
            source = Source.NONE;
        }
        switch (open) {
            case CAMERA: Calibration.nCloseNativeCamera(id); break;
            case STEREO_CAMERA: Calibration.nCloseStereoNativeCamera(id); break;
            case VIDEO: Calibration.nCloseFFmpegContent(id); break;
            case PIPELINE: Calibration.nCloseGstreamerPipe(id); break;
            default: break;
        }
    }

    /**
     * Starts the grabber thread for pushed frames of {@code format}: {@link #pushFrame} then returns
     * at once, and the grabber processes the newest frame waiting.
     *
     * @param format the layout the frames are pushed in while the grabber runs
     * @throws IllegalArgumentException for a null format
     * @throws IllegalStateException after the close, or while a grabber runs
     */
    public void openGrabber(FrameFormat format) {
        ensureOpen();
        if (format == null) throw new IllegalArgumentException("The frame format is null.");
        synchronized (lock) {
            ensureOpen();
            if (grabberFormat != null) throw new IllegalStateException("The grabber runs already.");
            Calibration.nOpenRGBFrameGrabber(id);
            grabberFormat = format;
        }
    }

    /**
     * Stops the grabber thread after at most one more frame, without waiting for it; a frame waiting
     * is dropped. Does nothing when no grabber runs.
     *
     * @throws IllegalStateException after the close
     */
    public void closeGrabber() {
        ensureOpen();
        synchronized (lock) {
            if (grabberFormat == null) return;
            grabberFormat = null;
        }
        Calibration.nCloseRGBFrameGrabber(id);
    }
}
