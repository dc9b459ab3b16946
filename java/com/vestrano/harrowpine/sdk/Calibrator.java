package com.vestrano.harrowpine.sdk;

import java.nio.ByteBuffer;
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
 * {@link #close()}, {@link #id()} and {@link #isClosed()} throws {@link IllegalStateException}. A
 * calibrator deleted through the bridge ({@link Calibration#nDeleteCalibrator(int)}) counts as
 * closed from the next call on, which throws {@link IllegalStateException} saying so.
 *
 * <pre>{@code
 * try (Calibrator calibrator = new Calibrator(640, 480, 0.02f, Mode.MONOCULAR)) {
 *     calibrator.pushFrame(nv21, 640, 480, FrameFormat.NV21);
 *     calibrator.takeSnapshot();
 *     // ... five snapshots or more, of five poses of the sheet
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
 *   <li>the grabber's thread, named for its format ("NV21 frame grabber", "BGR frame grabber", ...),
 *       while the grabber runs ({@link #openGrabber}):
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

    /** The largest preview a listener may ask for: 7680 x 4320 pixels, neither side above 7680. */
    public static final int MAX_PREVIEW_SIDE = 7680;
    /** The most pixels of a preview a listener may ask for: 7680 x 4320. */
    public static final long MAX_PREVIEW_PIXELS = 7680L * 4320L;

    private static final long POLL_MILLIS = 5;

    static {
        // The layer logs from INFO on; the bridge alone keeps the library's own start level.
        Calibration.nSetLogLevel(LogLevel.INFO.code());
    }

    private enum Source {
        NONE, CAMERA, STEREO_CAMERA, VIDEO, PIPELINE
    }

    private final int id;
    private final Mode mode;
    private final Object lock = new Object();
    private volatile boolean closed;
    private Source source = Source.NONE;  // guarded by lock
    private long sourceChanges;           // guarded by lock: counts the opens begun and the closes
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
     * Which lines are logged is set by {@link #setLogLevel(LogLevel)}.
     *
     * @param handler the handler, or null
     */
    public static void setLogHandler(Consumer<String> handler) {
        NativeExtras.nSetLogHandler(handler);
    }

    /**
     * Sets which of the library's lines are logged, for every calibrator of the process. The layer
     * starts at {@link LogLevel#INFO} when it is first used; {@link LogLevel#DEBUG} adds the lines of
     * every detection and snapshot.
     *
     * @param level the level
     * @throws IllegalArgumentException for a null level
     */
    public static void setLogLevel(LogLevel level) {
        if (level == null) throw new IllegalArgumentException("The log level is null.");
        Calibration.nSetLogLevel(level.code());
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
        if (!markClosed()) return;
        if (NativeExtras.nIsRegistered(id)) Calibration.nDeleteCalibrator(id);
    }

    private boolean markClosed() {
        synchronized (lock) {
            if (closed) return false;
            closed = true;
            source = Source.NONE;
            grabberFormat = null;
            ++sourceChanges;
            return true;
        }
    }

    // A deletion through the bridge closes this object too, so that later calls fail here, once
    // each, and never reach the library.
    private void ensureOpen() {
        if (closed) throw new IllegalStateException("Calibrator " + id + " is closed.");
        if (!NativeExtras.nIsRegistered(id)) {
            markClosed();
            throw new IllegalStateException(
                    "Calibrator " + id + " was deleted through Calibration.nDeleteCalibrator; it is closed.");
        }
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
     * Pushes a raw camera frame in the tight layout: it is detected and delivered to the listener,
     * with {@code frameTag}, on this thread, or on the grabber's while it runs (the frame then
     * waits in the grabber's slot and this method returns at once; a frame a newer one replaces
     * there is dropped and counted in {@link CalibrationStatus#framesDropped()}). Without a grabber,
     * a frame pushed while another thread's push of a frame is still processed is dropped too, and
     * counted there: this method then returns normally without detecting or delivering it. Push
     * from one thread, or open a grabber, to have every frame processed or replaced by a newer one.
     * A buffer of padded rows, or a larger buffer holding the frame, is pushed with its
     * {@link FrameLayout}.
     *
     * @param data the frame, exactly as long as its format takes: width x height x 3 / 2 bytes for
     *     the YUV formats, width x height x 3 for RGB and BGR
     * @param width frame width, positive (even for the YUV formats)
     * @param height frame height, positive (even for the YUV formats)
     * @param format the frame's pixel format
     * @param frameTag the caller's number for the frame, given back to the listener
     * @throws IllegalArgumentException for a null buffer or format, a size that is not positive
     *     (or odd, for a YUV format), a buffer too short for its size ("Frame buffer has a wrong
     *     format. Cannot decode incoming frame.") or longer than it, with the numbers
     * @throws IllegalStateException after the close, or while a grabber of another format runs
     */
    public void pushFrame(byte[] data, int width, int height, FrameFormat format, int frameTag) {
        ensureOpen();
        if (data == null) throw new IllegalArgumentException("The frame is null.");
        checkFrame(width, height, format);
        final long tight = format.minimumLength(width, height);
        if (data.length < tight) {
            throw new IllegalArgumentException("Frame buffer has a wrong format. Cannot decode incoming frame. ("
                    + data.length + " bytes for " + format + " " + width + " x " + height + ", rows of "
                    + format.tightStride(width) + " bytes: " + tight + " bytes)");
        }
        if (data.length > tight) {
            throw new IllegalArgumentException("A buffer of " + data.length + " bytes is longer than " + format + " "
                    + width + " x " + height + " with rows of " + format.tightStride(width) + " bytes takes (" + tight
                    + "): push it with its FrameLayout (row stride, plane offsets).");
        }
        checkGrabber(format);
        byte[] pushed = data;
        if (format == FrameFormat.BGR) {
            pushed = data.clone();
            FrameFormat.swapRedBlue(pushed);
        }
        Calibration.nNextFrame(id, pushed, width, height, format.bridgeName(), frameTag);
    }

    /**
     * Pushes a raw camera frame whose rows lie in {@code data} as {@code layout} says, as
     * {@link #pushFrame(byte[], int, int, FrameFormat, int)} does. The frame is first copied into
     * the tight layout (one copy of width x height x 3 / 2 bytes for YUV).
     *
     * @param data the buffer; bytes past the frame's last row are not read
     * @param width frame width, positive (even for the YUV formats)
     * @param height frame height, positive (even for the YUV formats)
     * @param format the frame's pixel format
     * @param layout where its rows lie: {@link FrameLayout#rows(int)} for padded rows,
     *     {@link FrameLayout#semiPlanar} or {@link FrameLayout#planar} for planes anywhere
     * @param frameTag the caller's number for the frame, given back to the listener
     * @throws IllegalArgumentException for a null argument, a size that is not positive (or odd,
     *     for a YUV format), a layout of another kind than the format's, a stride shorter than a row,
     *     or a buffer too short for the layout, naming its length, the size and the stride
     * @throws IllegalStateException after the close, or while a grabber of another format runs
     */
    public void pushFrame(byte[] data, int width, int height, FrameFormat format, FrameLayout layout, int frameTag) {
        ensureOpen();
        if (data == null) throw new IllegalArgumentException("The frame is null.");
        if (layout == null) throw new IllegalArgumentException("The frame layout is null.");
        checkFrame(width, height, format);
        final byte[] tight = layout.pack(data, null, 0, data.length, width, height, format);
        checkGrabber(format);
        Calibration.nNextFrame(id, tight, width, height, format.bridgeName(), frameTag);
    }

    /**
     * Pushes a raw camera frame held in a {@link ByteBuffer}, direct (as camera planes come) or not:
     * the offsets of {@code layout} count from the buffer's position, and the bytes up to its limit
     * hold the frame. The buffer's position and limit stay as they were. Otherwise as
     * {@link #pushFrame(byte[], int, int, FrameFormat, FrameLayout, int)}.
     *
     * @param data the buffer
     * @param width frame width, positive (even for the YUV formats)
     * @param height frame height, positive (even for the YUV formats)
     * @param format the frame's pixel format
     * @param layout where its rows lie; {@link FrameLayout#TIGHT} for rows one after another
     * @param frameTag the caller's number for the frame, given back to the listener
     * @throws IllegalArgumentException as the form with an array does
     * @throws IllegalStateException after the close, or while a grabber of another format runs
     */
    public void pushFrame(ByteBuffer data, int width, int height, FrameFormat format, FrameLayout layout,
            int frameTag) {
        ensureOpen();
        if (data == null) throw new IllegalArgumentException("The frame is null.");
        if (layout == null) throw new IllegalArgumentException("The frame layout is null.");
        checkFrame(width, height, format);
        final byte[] tight = layout.pack(null, data, data.position(), data.limit(), width, height, format);
        checkGrabber(format);
        Calibration.nNextFrame(id, tight, width, height, format.bridgeName(), frameTag);
    }

    private static void checkFrame(int width, int height, FrameFormat format) {
        if (format == null) throw new IllegalArgumentException("The frame format is null.");
        if (width <= 0 || height <= 0 || (format.isYuv() && (width % 2 != 0 || height % 2 != 0))) {
            throw new IllegalArgumentException("The frame size " + width + " x " + height + " is refused for " + format
                    + (format.isYuv() ? ": both must be positive and even." : ": both must be positive."));
        }
        if (format.minimumLength(width, height) > Integer.MAX_VALUE - 8) {
            throw new IllegalArgumentException("A frame of " + width + " x " + height + " is larger than a Java array.");
        }
    }

    private void checkGrabber(FrameFormat format) {
        final FrameFormat running;
        synchronized (lock) {
            running = grabberFormat;
        }
        if (running != null && running != format) {
            throw new IllegalStateException("The grabber takes " + running + " frames, not " + format + ".");
        }
    }

    /**
     * Stores the last detection as a snapshot (of both views for a stereo pair), unless it repeats
     * a stored one; five make the state {@link State#READY}. {@link #addSnapshot()} tells why a
     * snapshot was not stored.
     *
     * @return true when a snapshot was recorded; false when the last frame showed no target or
     *     repeats a stored snapshot
     * @throws IllegalStateException after the close, or while a solve runs
     */
    public boolean takeSnapshot() {
        return addSnapshot() == SnapshotOutcome.RECORDED;
    }

    /**
     * Stores the last detection as a snapshot (of both views for a stereo pair) and tells what was
     * done: a detection that repeats a stored snapshot, every circle centre within 0.05 px of that
     * one's (a sheet held still), is not stored, for five such views would give a wrong camera.
     *
     * @return {@link SnapshotOutcome#RECORDED}, {@link SnapshotOutcome#NO_TARGET} or
     *     {@link SnapshotOutcome#REPEATED_VIEW}
     * @throws IllegalStateException after the close, or while a solve runs
     */
    public SnapshotOutcome addSnapshot() {
        ensureOpen();
        if (Calibration.nGetStatus(id) == Calibration.STATUS_PROGRESS) {
            throw new IllegalStateException("A solve runs: no snapshot is taken meanwhile.");
        }
        // Checked before the add: a detection that arrives on another thread in between is stored unchecked.
        if (NativeExtras.nDetectionRepeatsSnapshot(id)) return SnapshotOutcome.REPEATED_VIEW;
        final String reply = mode == Mode.STEREO ? Calibration.nAddStereoPictureOxa(id) : Calibration.nAddPictureOxa(id);
        final Map<String, Object> members = Json.parseObject(reply);
        if ("ID not found.".equals(members.get("it"))) ensureOpen();
        return "success".equals(members.get("c")) ? SnapshotOutcome.RECORDED : SnapshotOutcome.NO_TARGET;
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
     * Calls {@code listener} for every processed frame, with the status and an empty array in place
     * of the frame, replacing an earlier listener. See the section on threads for the thread it is
     * called on.
     *
     * @param listener the listener
     * @throws IllegalArgumentException for a null listener
     * @throws IllegalStateException after the close
     */
    public void setListener(FrameListener listener) {
        register(listener, false, 0, 0);
    }

    /**
     * Calls {@code listener} for every processed frame with the frame as JPEG, drawn on as the
     * detection saw it, and the status, replacing an earlier listener.
     *
     * @param listener the listener
     * @param previewWidth width of the JPEG frames; with {@code previewHeight} 0 or less, the
     *     working frame's own size is sent
     * @param previewHeight their height
     * @throws IllegalArgumentException for a null listener, or a preview larger than
     *     {@link #MAX_PREVIEW_SIDE} on a side or {@link #MAX_PREVIEW_PIXELS} in all
     * @throws IllegalStateException after the close
     */
    public void setPreviewListener(FrameListener listener, int previewWidth, int previewHeight) {
        register(listener, true, previewWidth, previewHeight);
    }

    /**
     * Calls {@code listener} for every processed frame, replacing an earlier listener.
     *
     * @param listener the listener
     * @param sendFrames give the listener each frame as JPEG; otherwise it gets an empty array
     * @param width width of the frames sent; they are resized only when width and height are above 0
     * @param height height of the frames sent
     * @throws IllegalArgumentException for a null listener or a preview too large, as
     *     {@link #setPreviewListener} says
     * @throws IllegalStateException after the close
     * @deprecated the flag reads as nothing at the call; use {@link #setListener(FrameListener)} or
     *     {@link #setPreviewListener(FrameListener, int, int)}
     */
    @Deprecated
    public void setListener(FrameListener listener, boolean sendFrames, int width, int height) {
        register(listener, sendFrames, width, height);
    }

    private void register(FrameListener listener, boolean sendFrames, int width, int height) {
        ensureOpen();
        if (listener == null) throw new IllegalArgumentException("The listener is null; removeListener removes one.");
        if (width > 0 && height > 0
                && (width > MAX_PREVIEW_SIDE || height > MAX_PREVIEW_SIDE || (long) width * height > MAX_PREVIEW_PIXELS)) {
            throw new IllegalArgumentException("A preview of " + width + " x " + height + " is larger than "
                    + MAX_PREVIEW_SIDE + " on a side or " + MAX_PREVIEW_PIXELS + " pixels.");
        }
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
            try {
                Calibration.nStartAssistant(id, poseModel.toString());
            } catch (IllegalArgumentException unreadable) {
                throw new IllegalArgumentException(
                        "Cannot use the pose model " + poseModel + ": " + unreadable.getMessage(), unreadable);
            }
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
     * to the listener with the tag -1. The text is the location whenever it names an existing file,
     * whatever characters it holds; so is the text before its last space when that exists, a last
     * piece " startingFrame=N" then starting at frame N. Any other text is cut at its spaces, the
     * first piece the location and a piece "startingFrame=N" the start frame.
     * {@link #openVideo(String, int)} takes any location whole.
     *
     * <p>It waits at most ten seconds for a source that does not answer (a stalled server); a
     * {@link #closeSource()} or {@link #close()} on another thread meanwhile returns at once and
     * makes this method throw {@link CalibrationException}. Pushed frames are processed meanwhile.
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
     * Opens a video file or stream location from frame {@code startingFrame} on; the location is
     * taken whole. Otherwise as {@link #openVideo(String)}.
     *
     * @param location the file or location
     * @param startingFrame the first frame read, 0 or more
     * @throws IllegalArgumentException for a null location or a negative frame
     * @throws IllegalStateException after the close, or while a source is open
     * @throws CalibrationException when it does not open
     */
    public void openVideo(String location, int startingFrame) {
        if (location == null) throw new IllegalArgumentException("The location is null.");
        if (startingFrame < 0) throw new IllegalArgumentException("The starting frame " + startingFrame + " is negative.");
        open(Source.VIDEO, "video " + location + " from frame " + startingFrame,
                () -> Calibration.nOpenFFmpegContentFrom(id, location, startingFrame));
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

    // The source is claimed under the lock, and opened outside it, so that a close or a push on
    // another thread is not held up by an open that waits for its source.
    private void open(Source kind, String what, Opener opener) {
        ensureOpen();
        final long claim;
        synchronized (lock) {
            ensureOpen();
            if (source != Source.NONE) throw new IllegalStateException("A source is open: close it first.");
            source = kind;
            claim = ++sourceChanges;
        }
        boolean opened = false;
        try {
            opened = opener.open();
        } finally {
            boolean closedMeanwhile;
            synchronized (lock) {
                closedMeanwhile = sourceChanges != claim;
                if (!closedMeanwhile && !opened) source = Source.NONE;
            }
            // A close that came before the library's open began found nothing to close.
            if (opened && closedMeanwhile && !closed) closeNative(kind);
        }
        if (!opened) {
            ensureOpen();
            throw new CalibrationException("Cannot open the " + what + ".");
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
            ++sourceChanges;
        }
        closeNative(open);
    }

    private void closeNative(Source open) {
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
            NativeExtras.nOpenNamedFrameGrabber(id, format.name() + " frame grabber");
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
