package lensquire.sdktest;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeout;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vestrano.harrowpine.sdk.Calibration;
import com.vestrano.harrowpine.sdk.CalibrationException;
import com.vestrano.harrowpine.sdk.CalibrationResult;
import com.vestrano.harrowpine.sdk.CalibrationStatus;
import com.vestrano.harrowpine.sdk.Calibrator;
import com.vestrano.harrowpine.sdk.FrameFormat;
import com.vestrano.harrowpine.sdk.Mode;
import com.vestrano.harrowpine.sdk.Model;
import com.vestrano.harrowpine.sdk.State;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.function.BooleanSupplier;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;

/** The Calibrator layer as an app uses it: lifecycle, typed replies, listener tags, drops, logging, refusals. */
class CalibratorTest {
    private static final int W = 640;
    private static final int H = 480;
    private static final Duration SOLVE_LIMIT = Duration.ofMinutes(3);
    private static final long WAIT_LIMIT_MS = 60_000;

    private static final List<String> logLines = Collections.synchronizedList(new ArrayList<>());

    @BeforeAll
    static void quietLog() {
        // The library's lines reach the tests; standard output stays clean.
        Calibrator.setLogHandler(logLines::add);
    }

    @AfterAll
    static void consoleLog() {
        Calibrator.setLogHandler(null);
    }

    static Path fixture(String name) {
        return CalibrationFromJavaTest.fixtures().resolve(name);
    }

    static byte[] nv21(String name) throws Exception {
        return Frames.toYuv(Frames.readPng(fixture(name).toString()), W, H, "NV21", W);
    }

    static double[] truth() throws Exception {
        return Arrays.stream(Files.readString(fixture("camera.txt")).trim().split("\\s+"))
                .mapToDouble(Double::parseDouble).toArray();
    }

    static Path poseModel() {
        return Path.of(System.getProperty("lensquire.share"), "pose_model_640x480.json");
    }

    static void await(BooleanSupplier condition, String what) throws InterruptedException {
        final long deadline = System.currentTimeMillis() + WAIT_LIMIT_MS;
        while (!condition.getAsBoolean()) {
            if (System.currentTimeMillis() > deadline) throw new AssertionError("no " + what + " in time");
            Thread.sleep(5);
        }
    }

    static int stage(State state) {
        return Arrays.asList(State.NOT_READY, State.READY, State.CALIBRATING, State.COMPLETED).indexOf(state);
    }

    /** Guided capture through the shipped pose model from NV21 frames, inside try-with-resources. */
    @Test
    void guidedCalibrationFromNv21Frames(@TempDir Path scratch) throws Exception {
        final List<State> seen = Collections.synchronizedList(new ArrayList<>());
        final List<Integer> tags = Collections.synchronizedList(new ArrayList<>());
        final Calibrator kept;
        try (Calibrator calibrator = new Calibrator(W, H, 0.02f, Mode.MONOCULAR)) {
            kept = calibrator;
            calibrator.setListener((jpeg, status, tag) -> {
                seen.add(status.state());
                tags.add(tag);
            });
            calibrator.startAssistant(poseModel());
            seen.add(calibrator.status().state());
            int poses = 0;
            for (; Files.exists(fixture(String.format("guided_%02d.png", poses))); ++poses) {
                calibrator.pushFrame(nv21(String.format("guided_%02d.png", poses)), W, H, FrameFormat.NV21, 1000 + poses);
            }
            assertTrue(poses >= 5, poses + " guided poses");
            final CalibrationResult result = calibrator.awaitResult(SOLVE_LIMIT);
            final CalibrationStatus done = calibrator.status();
            seen.add(done.state());
            assertEquals(State.COMPLETED, done.state());
            assertEquals(poses, done.snapshots(), "one snapshot a pose");
            assertEquals("Calibration completed. Results are available.", done.message());
            assertTrue(done.result().isPresent());

            final double[] truth = truth();
            final double[] k = result.cameraMatrix();
            assertEquals(truth[0], k[0], 0.001 * truth[0], "fx");
            assertEquals(truth[1], k[4], 0.001 * truth[1], "fy");
            assertEquals(truth[2], k[2], 1.0, "cx");
            assertEquals(truth[3], k[5], 1.0, "cy");
            assertArrayEquals(new double[] {0, 0, 1}, Arrays.copyOfRange(k, 6, 9));
            assertEquals(14, result.distortion().length, "the guided solve's rational model");
            assertTrue(result.rms() > 0 && result.rms() < 0.5, "rms " + result.rms());
            assertEquals(W, result.imageWidth());
            assertEquals(H, result.imageHeight());
            assertFalse(result.isStereo());
            assertThrows(IllegalStateException.class, result::baseline);

            final Path saved = scratch.resolve("camera.json");
            result.save(saved);
            assertEquals(result.json(), Files.readString(saved));
            assertTrue(result.json().contains("\"cameraMatrix\""));

            final List<Integer> expectedTags = new ArrayList<>();
            for (int i = 0; i < poses; ++i) expectedTags.add(1000 + i);
            assertEquals(expectedTags, tags, "the pushing thread's calls carry the frames' tags");
        }
        assertTrue(kept.isClosed());
        assertThrows(IllegalStateException.class, kept::status);

        assertEquals(State.NOT_READY, seen.get(0), seen.toString());
        assertEquals(State.COMPLETED, seen.get(seen.size() - 1), seen.toString());
        for (int i = 1; i < seen.size(); ++i) {
            assertTrue(stage(seen.get(i)) >= stage(seen.get(i - 1)), "states in order: " + seen);
        }
        assertTrue(seen.contains(State.READY), "READY once five poses were taken: " + seen);
    }

    /**
     * A pair's solve started without a stereo snapshot ends without a result, with the library's
     * reason; a guided solve that never starts times out.
     */
    @Test
    void awaitResultThrowsOnAFailedSolveAndOnATimeout() throws Exception {
        final CalibrationResult single;
        try (Calibrator calibrator = new Calibrator(W, H, 0.02f, Mode.MONOCULAR)) {
            for (int pose = 0; pose < 5; ++pose) {
                calibrator.pushFrame(nv21(String.format("pose_%02d.png", pose)), W, H, FrameFormat.NV21);
                assertTrue(calibrator.takeSnapshot(), "pose " + pose);
            }
            calibrator.calibrate(Model.RATIONAL);
            single = calibrator.awaitResult(SOLVE_LIMIT);
            assertEquals(single.json(), calibrator.awaitResult(Duration.ZERO).json(), "the ended solve's result again");
        }
        try (Calibrator pair = new Calibrator(W, H, 0.02f, Mode.STEREO)) {
            pair.calibrateStereo(single, single, Model.RATIONAL);
            final CalibrationException failed =
                    assertThrows(CalibrationException.class, () -> pair.awaitResult(SOLVE_LIMIT));
            assertEquals("Can't compute stereo calibration. At least 5 pictures are needed. Current: 0",
                    failed.getMessage());
            assertEquals(State.NOT_READY, pair.status().state(), "a failed solve leaves the state as it was");
            assertFalse(pair.status().result().isPresent());
        }
        try (Calibrator calibrator = new Calibrator(W, H, 0.02f, Mode.MONOCULAR)) {
            calibrator.startAssistant(poseModel());
            final TimeoutException timeout =
                    assertThrows(TimeoutException.class, () -> calibrator.awaitResult(Duration.ofMillis(200)));
            assertTrue(timeout.getMessage().contains("not ended"), timeout.getMessage());
            assertEquals(State.NOT_READY, calibrator.status().state());
        }
    }

    @Test
    void closeTwiceAndCallsAfterTheClose() throws Exception {
        final Calibrator calibrator = new Calibrator(W, H, 0.02f, Mode.MONOCULAR);
        final int id = calibrator.id();
        final byte[] frame = nv21("blank.png");
        calibrator.close();
        calibrator.close();
        assertTrue(calibrator.isClosed());
        assertEquals(id, calibrator.id());
        final List<Executable> calls = Arrays.asList(
                calibrator::status,
                () -> calibrator.pushFrame(frame, W, H, FrameFormat.NV21),
                () -> calibrator.pushFrame(frame, W, H, FrameFormat.NV21, 7),
                calibrator::takeSnapshot,
                calibrator::reset,
                () -> calibrator.calibrate(Model.CLASSIC),
                () -> calibrator.awaitResult(Duration.ofSeconds(1)),
                () -> calibrator.setListener((jpeg, status, tag) -> {}),
                calibrator::removeListener,
                () -> calibrator.startAssistant(poseModel()),
                calibrator::stopAssistant,
                () -> calibrator.openVideo(fixture("calibration.avi").toString()),
                () -> calibrator.openCamera(0, W, H, 30),
                () -> calibrator.openPipeline("videotestsrc ! appsink"),
                calibrator::closeSource,
                () -> calibrator.openGrabber(FrameFormat.NV21),
                calibrator::closeGrabber);
        for (int i = 0; i < calls.size(); ++i) {
            final IllegalStateException refused = assertThrows(IllegalStateException.class, calls.get(i), "call " + i);
            assertEquals("Calibrator " + id + " is closed.", refused.getMessage(), "call " + i);
        }
        assertFalse(logLines.stream().anyMatch(line -> line.contains("Element " + id + " does not exist")),
                "no call after the close reached the library: " + logLines);
    }

    /** A deletion through the bridge closes the object: one clear refusal, nothing logged. */
    @Test
    void aDeletionThroughTheBridgeClosesTheCalibrator() throws Exception {
        final Calibrator calibrator = new Calibrator(W, H, 0.02f, Mode.MONOCULAR);
        final int id = calibrator.id();
        final byte[] frame = nv21("blank.png");
        calibrator.openGrabber(FrameFormat.NV21);
        calibrator.openVideo(fixture("calibration.avi").toString());
        logLines.clear();
        assertTrue(Calibration.nDeleteCalibrator(id));
        final IllegalStateException first =
                assertThrows(IllegalStateException.class, () -> calibrator.pushFrame(frame, W, H, FrameFormat.NV21));
        assertEquals("Calibrator " + id + " was deleted through Calibration.nDeleteCalibrator; it is closed.",
                first.getMessage());
        assertTrue(calibrator.isClosed());
        for (int i = 0; i < 3; ++i) {
            final IllegalStateException later =
                    assertThrows(IllegalStateException.class, () -> calibrator.pushFrame(frame, W, H, FrameFormat.NV21));
            assertEquals("Calibrator " + id + " is closed.", later.getMessage());
        }
        calibrator.close();
        assertFalse(logLines.stream().anyMatch(line -> line.startsWith("ERROR")), "lines: " + logLines);
    }

    /** The grabber's thread is named for the format it takes. */
    @Test
    void theGrabbersThreadIsNamedForItsFormat() throws Exception {
        for (FrameFormat format : new FrameFormat[] {FrameFormat.NV21, FrameFormat.I420}) {
            try (Calibrator calibrator = new Calibrator(W, H, 0.02f, Mode.MONOCULAR)) {
                final CountDownLatch delivered = new CountDownLatch(1);
                final List<String> threads = Collections.synchronizedList(new ArrayList<>());
                calibrator.setListener((jpeg, status, tag) -> {
                    threads.add(Thread.currentThread().getName());
                    delivered.countDown();
                }, false, 0, 0);
                calibrator.openGrabber(format);
                final byte[] frame = Frames.toYuv(Frames.readPng(fixture("blank.png").toString()), W, H,
                        format.name(), W);
                while (!delivered.await(20, TimeUnit.MILLISECONDS)) calibrator.pushFrame(frame, W, H, format);
                assertEquals(format.name() + " frame grabber", threads.get(0));
            }
        }
    }

    /** Any file name opens, spaces included; a start frame is given apart from it. */
    @Test
    void videosOfAnyNameOpen(@TempDir Path scratch) throws Exception {
        final Path folder = Files.createDirectories(scratch.resolve("my videos (2) & more"));
        final String[] names = {"take one.avi", "clip.avi startingFrame=2", " \u00e9t\u00e9 $x;'y'.avi"};
        for (String name : names) {
            final Path video = Files.copy(fixture("calibration.avi"), folder.resolve(name));
            for (int start : new int[] {-1, 1}) {
                try (Calibrator calibrator = new Calibrator(W, H, 0.02f, Mode.MONOCULAR)) {
                    final CountDownLatch delivered = new CountDownLatch(1);
                    calibrator.setListener((jpeg, status, tag) -> delivered.countDown(), false, 0, 0);
                    if (start < 0) {
                        calibrator.openVideo(video.toString());
                    } else {
                        calibrator.openVideo(video.toString(), start);
                    }
                    assertTrue(delivered.await(WAIT_LIMIT_MS, TimeUnit.MILLISECONDS), name + " from " + start);
                    calibrator.closeSource();
                }
            }
        }
        try (Calibrator calibrator = new Calibrator(W, H, 0.02f, Mode.MONOCULAR)) {
            assertThrows(IllegalArgumentException.class, () -> calibrator.openVideo("x.avi", -1));
        }
    }

    /** Pushed frames carry their tags to the listener, a video's frames -1. */
    @Test
    void theListenerGetsTheTagOfEachFrame() throws Exception {
        try (Calibrator calibrator = new Calibrator(W, H, 0.02f, Mode.MONOCULAR)) {
            final List<Integer> tags = Collections.synchronizedList(new ArrayList<>());
            final List<Integer> jpegSizes = Collections.synchronizedList(new ArrayList<>());
            calibrator.setPreviewListener((jpeg, status, tag) -> {
                tags.add(tag);
                jpegSizes.add(jpeg.length);
            }, 320, 240);
            final byte[] bgr = Frames.readPng(fixture("pose_00.png").toString());
            calibrator.pushFrame(bgr, W, H, FrameFormat.BGR, 11);
            calibrator.pushFrame(Frames.toRgb(bgr), W, H, FrameFormat.RGB, 12);
            calibrator.pushFrame(nv21("pose_01.png"), W, H, FrameFormat.NV21, 13);
            calibrator.pushFrame(nv21("pose_01.png"), W, H, FrameFormat.NV21);
            assertEquals(Arrays.asList(11, 12, 13, -1), tags);
            assertTrue(jpegSizes.stream().allMatch(size -> size > 100), "JPEG frames sent: " + jpegSizes);
            assertTrue(calibrator.takeSnapshot(), "the last push showed the target");

            tags.clear();
            calibrator.openVideo(fixture("calibration.avi").toString());
            await(() -> tags.size() >= 3, "frames of the video");
            calibrator.closeSource();
            assertTrue(tags.stream().allMatch(tag -> tag == -1), "a video's frames have no tag: " + tags);

            calibrator.removeListener();
            tags.clear();
            calibrator.pushFrame(nv21("pose_01.png"), W, H, FrameFormat.NV21, 14);
            assertEquals(Collections.emptyList(), tags, "no call after removeListener");
        }
    }

    /**
     * With the grabber's thread held in the listener, every frame pushed meanwhile but the last is
     * replaced in the slot: the drops are the pushes minus the deliveries.
     */
    @Test
    void dropCountsArePushesMinusDeliveriesWithASlowListener() throws Exception {
        try (Calibrator calibrator = new Calibrator(W, H, 0.02f, Mode.MONOCULAR)) {
            final CountDownLatch entered = new CountDownLatch(1);
            final CountDownLatch release = new CountDownLatch(1);
            final List<Integer> tags = Collections.synchronizedList(new ArrayList<>());
            final List<Long> dropsSeen = Collections.synchronizedList(new ArrayList<>());
            calibrator.setListener((jpeg, status, tag) -> {
                tags.add(tag);
                dropsSeen.add(status.framesDropped());
                entered.countDown();
                try {
                    release.await(WAIT_LIMIT_MS, TimeUnit.MILLISECONDS);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            });
            calibrator.openGrabber(FrameFormat.NV21);
            final byte[] frame = nv21("blank.png");
            calibrator.pushFrame(frame, W, H, FrameFormat.NV21, 0);
            assertTrue(entered.await(WAIT_LIMIT_MS, TimeUnit.MILLISECONDS), "the grabber delivers the first frame");
            final int pushes = 8;
            for (int tag = 1; tag < pushes; ++tag) calibrator.pushFrame(frame, W, H, FrameFormat.NV21, tag);
            release.countDown();
            await(() -> tags.size() == 2, "the frame left waiting");
            calibrator.closeGrabber();
            assertEquals(Arrays.asList(0, pushes - 1), tags, "the newest frame wins the slot");
            final long dropped = calibrator.status().framesDropped();
            assertEquals(pushes - tags.size(), dropped);
            assertEquals(Arrays.asList(0L, dropped), dropsSeen, "the listener's status counts them too");
        }
    }

    @Test
    void theLogHandlerGetsTheLibrarysLines() throws Exception {
        logLines.clear();
        try (Calibrator calibrator = new Calibrator(W, H, 0.02f, Mode.MONOCULAR)) {
            calibrator.openGrabber(FrameFormat.NV21);
            calibrator.closeGrabber();
            // Logged by the grabber's own thread as it starts and ends (a grabber of an earlier
            // calibrator may still log its end meanwhile, so both lines are waited for).
            await(() -> logLines.contains("INFO  : RGB frame grabber started.")
                    && logLines.contains("INFO  : RGB frame grabber exited."), "lines of the grabber: " + logLines);

            // A handler that throws loses no line and stops nothing; a later handler gets the lines again.
            Calibrator.setLogHandler(line -> {
                throw new IllegalStateException("a broken handler");
            });
            calibrator.openGrabber(FrameFormat.NV21);
            calibrator.closeGrabber();
            Calibrator.setLogHandler(logLines::add);
            logLines.clear();
            assertThrows(CalibrationException.class, () -> calibrator.openVideo("/no/such/video.avi"));
            assertFalse(logLines.isEmpty(), "the failed open was logged to the handler");
        }
    }

    static long cancelledLines() {
        synchronized (logLines) {
            return logLines.stream().filter(line -> line.contains("The solve was cancelled")).count();
        }
    }

    /**
     * Right after calibrate() returns the solve is seen: the state is CALIBRATING, a second start
     * is refused, and awaitResult waits for the running solve's result; for every model.
     */
    @Test
    void aSecondCalibrateRightAfterTheFirstIsRefused() throws Exception {
        try (Calibrator calibrator = new Calibrator(W, H, 0.02f, Mode.MONOCULAR)) {
            for (int pose = 0; pose < 6; ++pose) {
                calibrator.pushFrame(nv21(String.format("pose_%02d.png", pose)), W, H, FrameFormat.NV21);
                assertTrue(calibrator.takeSnapshot(), "pose " + pose);
            }
            for (Model model : Model.values()) {
                calibrator.calibrate(model);
                assertEquals(State.CALIBRATING, calibrator.status().state(), model + ": right after calibrate()");
                final IllegalStateException second =
                        assertThrows(IllegalStateException.class, () -> calibrator.calibrate(model), model.toString());
                assertEquals("A solve runs already.", second.getMessage());
                final CalibrationResult result = calibrator.awaitResult(SOLVE_LIMIT);
                assertEquals(State.COMPLETED, calibrator.status().state(), model.toString());
                assertEquals(6, calibrator.status().snapshots());
                assertTrue(result.rms() > 0, model + " rms " + result.rms());
            }
        }
    }

    /**
     * A large full-model solve stops within the bound when cancelled, leaving the calibrator as it
     * was, and close() stops one instead of waiting for it; both stops are logged.
     */
    @Test
    void cancelAndCloseStopALargeSolve() throws Exception {
        final int snapshots = 200;  // about 1.3 s of full-model solve on an unloaded machine
        final List<byte[]> frames = new ArrayList<>();
        for (int pose = 0; Files.exists(fixture(String.format("pose_%02d.png", pose))); ++pose) {
            frames.add(nv21(String.format("pose_%02d.png", pose)));
        }
        final Calibrator closed;
        final long linesBefore = cancelledLines();
        try (Calibrator calibrator = new Calibrator(W, H, 0.02f, Mode.MONOCULAR)) {
            closed = calibrator;
            assertFalse(calibrator.cancel(), "no solve runs");
            // The fixtures' poses over and over, through the library's add, which keeps repeated views
            // (the layer's takeSnapshot refuses them): a solve large enough to be stopped midway.
            for (int taken = 0; taken < snapshots; ++taken) {
                calibrator.pushFrame(frames.get(taken % frames.size()), W, H, FrameFormat.NV21);
                assertTrue(Calibration.nAddPicture(calibrator.id()), "snapshot " + taken);
            }
            final CalibrationStatus before = calibrator.status();
            assertEquals(State.READY, before.state());

            calibrator.calibrate(Model.FULL);
            assertTrue(assertTimeout(Duration.ofSeconds(5), calibrator::cancel), "a solve ran");
            final CalibrationStatus after = calibrator.status();
            assertEquals(State.READY, after.state());
            assertEquals(snapshots, after.snapshots());
            assertFalse(after.result().isPresent());
            final CalibrationException cancelled =
                    assertThrows(CalibrationException.class, () -> calibrator.awaitResult(SOLVE_LIMIT));
            assertEquals("The solve was cancelled.", cancelled.getMessage());
            assertEquals(linesBefore + 1, cancelledLines(), "the cancel was logged");

            calibrator.calibrate(Model.FULL);
            assertEquals(State.CALIBRATING, calibrator.status().state());
            assertTimeout(Duration.ofSeconds(5), calibrator::close);
        }
        assertEquals(linesBefore + 2, cancelledLines(), "the close stopped the solve");
        assertThrows(IllegalStateException.class, closed::cancel);
    }

    /** Every refusal arrives as its exception, and leaves the calibrator usable. */
    @Test
    @SuppressWarnings("deprecation")
    void refusalsAreExceptions(@TempDir Path scratch) throws Exception {
        final IllegalArgumentException size =
                assertThrows(IllegalArgumentException.class, () -> new Calibrator(0, H, 0.02f, Mode.MONOCULAR));
        assertFalse(size.getMessage().isEmpty(), "the library's line");
        assertThrows(IllegalArgumentException.class, () -> new Calibrator(W, H, Float.NaN, Mode.MONOCULAR));
        assertThrows(IllegalArgumentException.class, () -> new Calibrator(7681, 4321, 0.02f, Mode.MONOCULAR));
        assertThrows(IllegalArgumentException.class, () -> new Calibrator(W, H, 0.02f, null));

        final Path notAModel = Files.writeString(scratch.resolve("model.json"), "{\"imgWidth\": 640}");
        try (Calibrator calibrator = new Calibrator(W, H, 0.02f, Mode.MONOCULAR)) {
            final byte[] frame = nv21("pose_00.png");
            final Object[][] refusals = {
                {IllegalArgumentException.class, (Executable) () -> calibrator.pushFrame(new byte[100], W, H, FrameFormat.NV21), "Frame buffer has a wrong format"},
                {IllegalArgumentException.class, (Executable) () -> calibrator.pushFrame(new byte[W * H * 2], W, H, FrameFormat.RGB), "Frame buffer has a wrong format"},
                {IllegalArgumentException.class, (Executable) () -> calibrator.pushFrame(frame, W - 1, H, FrameFormat.NV21), "positive and even"},
                {IllegalArgumentException.class, (Executable) () -> calibrator.pushFrame(frame, 0, H, FrameFormat.RGB), "positive"},
                {IllegalArgumentException.class, (Executable) () -> calibrator.pushFrame(null, W, H, FrameFormat.NV21), "null"},
                {IllegalArgumentException.class, (Executable) () -> calibrator.pushFrame(frame, W, H, null), "null"},
                {IllegalArgumentException.class, (Executable) () -> calibrator.startAssistant(scratch.resolve("missing.json")), "Cannot read"},
                {IllegalArgumentException.class, (Executable) () -> calibrator.startAssistant(notAModel), ""},
                {IllegalArgumentException.class, (Executable) () -> calibrator.calibrate(null), "null"},
                {IllegalArgumentException.class, (Executable) () -> calibrator.setListener(null, false, 0, 0), "null"},
                {IllegalStateException.class, (Executable) () -> calibrator.calibrate(Model.CLASSIC), "At least 5 pictures are needed. Current: 0"},
                {IllegalStateException.class, (Executable) () -> calibrator.awaitResult(Duration.ofSeconds(1)), "No solve"},
                {CalibrationException.class, (Executable) () -> calibrator.openVideo(scratch.resolve("missing.avi").toString()), "Cannot open the video"},
                {IllegalStateException.class, (Executable) () -> calibrator.openStereoCamera(0, 1, W, H, 30), "stereo"},
            };
            for (Object[] refusal : refusals) {
                @SuppressWarnings("unchecked")
                final Class<? extends Throwable> type = (Class<? extends Throwable>) refusal[0];
                final Throwable thrown = assertThrows(type, (Executable) refusal[1], String.valueOf(refusal[2]));
                assertTrue(String.valueOf(thrown.getMessage()).contains((String) refusal[2]), thrown.getMessage());
            }

            calibrator.openVideo(fixture("calibration.avi").toString());
            assertThrows(IllegalStateException.class, () -> calibrator.openVideo(fixture("calibration.avi").toString()));
            calibrator.closeSource();
            calibrator.openGrabber(FrameFormat.NV21);
            assertThrows(IllegalStateException.class, () -> calibrator.openGrabber(FrameFormat.NV21));
            assertThrows(IllegalStateException.class, () -> calibrator.pushFrame(Frames.toRgb(Frames.readPng(
                    fixture("pose_00.png").toString())), W, H, FrameFormat.RGB));
            calibrator.closeGrabber();

            // Still usable after them all.
            calibrator.pushFrame(frame, W, H, FrameFormat.NV21);
            assertTrue(calibrator.takeSnapshot());
            assertEquals(1, calibrator.status().snapshots());
            calibrator.reset();
            assertEquals(0, calibrator.status().snapshots());
        }
        try (Calibrator pair = new Calibrator(W, H, 0.02f, Mode.STEREO)) {
            assertThrows(IllegalStateException.class, () -> pair.calibrate(Model.RATIONAL));
            assertThrows(IllegalArgumentException.class, () -> pair.calibrateStereo(null, null, Model.RATIONAL));
        }
        assertEquals("5.1.0", Calibrator.version());
    }
}
