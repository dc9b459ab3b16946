package lensquire.sdktest;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vestrano.harrowpine.sdk.Calibration;
import com.vestrano.harrowpine.sdk.CalibrationException;
import com.vestrano.harrowpine.sdk.CalibrationResult;
import com.vestrano.harrowpine.sdk.CalibrationStatus;
import com.vestrano.harrowpine.sdk.Calibrator;
import com.vestrano.harrowpine.sdk.FrameFormat;
import com.vestrano.harrowpine.sdk.LogLevel;
import com.vestrano.harrowpine.sdk.Mode;
import com.vestrano.harrowpine.sdk.Model;
import com.vestrano.harrowpine.sdk.SnapshotOutcome;
import com.vestrano.harrowpine.sdk.State;
import java.io.IOException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The layer's own logic an app relies on: saved results read back into a stereo solve, repeated
 * views refused, the package's example on a still and a moving sheet, the log level, the preview
 * limit, the pose model's name in its error, BGR reordering, a source closed and opened again, the
 * baseline, and the bridge's details kept out of the layer's face.
 */
class LayerPinsTest {
    private static final int W = 640;
    private static final int H = 480;
    private static final Duration SOLVE_LIMIT = Duration.ofMinutes(3);
    private static final List<String> logLines = Collections.synchronizedList(new ArrayList<>());

    @BeforeAll
    static void quietLog() {
        Calibrator.setLogHandler(logLines::add);
    }

    @AfterAll
    static void consoleLog() {
        Calibrator.setLogHandler(null);
        Calibrator.setLogLevel(LogLevel.INFO);
    }

    private static byte[] nv21(String name) throws Exception {
        return CalibratorTest.nv21(name);
    }

    private static CalibrationResult solveOf(String prefix, int first, int count) throws Exception {
        try (Calibrator calibrator = new Calibrator(W, H, 0.02f, Mode.MONOCULAR)) {
            for (int pose = first; pose < first + count; ++pose) {
                calibrator.pushFrame(nv21(String.format("%s_%02d.png", prefix, pose)), W, H, FrameFormat.NV21);
                assertTrue(calibrator.takeSnapshot(), prefix + " " + pose);
            }
            calibrator.calibrate(Model.RATIONAL);
            return calibrator.awaitResult(SOLVE_LIMIT);
        }
    }

    /** Two cameras' saved results load back whole and start a pair's solve; bad files are named. */
    @Test
    void savedResultsLoadBackIntoAStereoSolve(@TempDir Path scratch) throws Exception {
        final CalibrationResult left = solveOf("pose", 0, 8);
        final CalibrationResult right = solveOf("pose", 8, 8);
        final Path leftFile = scratch.resolve("left.json");
        final Path rightFile = scratch.resolve("right.json");
        left.save(leftFile);
        right.save(rightFile);
        final CalibrationResult leftLoaded = CalibrationResult.load(leftFile);
        final CalibrationResult rightLoaded = CalibrationResult.load(rightFile);
        for (CalibrationResult[] pair : new CalibrationResult[][] {{left, leftLoaded}, {right, rightLoaded}}) {
            assertEquals(pair[0].json(), pair[1].json());
            assertArrayEquals(pair[0].cameraMatrix(), pair[1].cameraMatrix());
            assertArrayEquals(pair[0].distortion(), pair[1].distortion());
            assertEquals(pair[0].rms(), pair[1].rms());
        }
        assertArrayEquals(left.cameraMatrix(), CalibrationResult.parse(left.json()).cameraMatrix());

        try (Calibrator pair = new Calibrator(W, H, 0.02f, Mode.STEREO)) {
            pair.calibrateStereo(leftLoaded, rightLoaded, Model.RATIONAL);
            // The pair's snapshots come from a camera pair only; without them the started solve ends so.
            final CalibrationException failed = assertThrows(CalibrationException.class, () -> pair.awaitResult(SOLVE_LIMIT));
            assertEquals("Can't compute stereo calibration. At least 5 pictures are needed. Current: 0", failed.getMessage());
        }

        final Path missing = scratch.resolve("missing.json");
        final NoSuchFileException notThere = assertThrows(NoSuchFileException.class, () -> CalibrationResult.load(missing));
        assertTrue(notThere.getMessage().contains(missing.toString()), notThere.getMessage());
        final Path[] bad = {Files.writeString(scratch.resolve("text.json"), "camera: 617"),
            Files.writeString(scratch.resolve("status.json"), "{\"c\": \"success\"}")};
        for (Path file : bad) {
            final IllegalArgumentException refused = assertThrows(IllegalArgumentException.class, () -> CalibrationResult.load(file));
            assertTrue(refused.getMessage().contains(file.toString()), refused.getMessage());
        }
        assertThrows(IllegalArgumentException.class, () -> CalibrationResult.parse("[1, 2]"));
        assertThrows(IllegalArgumentException.class, () -> CalibrationResult.parse(null));
    }

    /** The baseline is the length of the whole translation, tz included. */
    @Test
    void theBaselineIsTheLengthOfTheTranslation() {
        final String matrix9 = "{\"data\": [600, 0, 320, 0, 600, 240, 0, 0, 1]}";
        final String document = "{\"sensor\": 1, \"error\": 0.2, \"imgWidth\": 640, \"imgHeight\": 480,"
                + " \"cameraMatrix\": " + matrix9 + ", \"distCoefs\": {\"data\": [0, 0, 0, 0, 0]},"
                + " \"cameraMatrix2\": " + matrix9 + ", \"distCoefs2\": {\"data\": [0, 0, 0, 0, 0]},"
                + " \"R\": {\"data\": [1, 0, 0, 0, 1, 0, 0, 0, 1]}, \"T\": {\"data\": [0.03, 0.04, 0.12]}}";
        final CalibrationResult pair = CalibrationResult.parse(document);
        assertTrue(pair.isStereo());
        assertArrayEquals(new double[] {0.03, 0.04, 0.12}, pair.translation());
        assertEquals(0.13, pair.baseline(), 1e-12);
    }

    /**
     * A view that repeats a stored snapshot is refused by the layer, with its reason; the library's
     * own add stores it and warns.
     */
    @Test
    void repeatedViewsAreRefused() throws Exception {
        try (Calibrator calibrator = new Calibrator(W, H, 0.02f, Mode.MONOCULAR)) {
            final byte[] still = nv21("pose_03.png");
            calibrator.pushFrame(still, W, H, FrameFormat.NV21);
            assertEquals(SnapshotOutcome.RECORDED, calibrator.addSnapshot());
            calibrator.pushFrame(still, W, H, FrameFormat.NV21);
            assertEquals(SnapshotOutcome.REPEATED_VIEW, calibrator.addSnapshot());
            calibrator.pushFrame(still, W, H, FrameFormat.NV21);
            assertFalse(calibrator.takeSnapshot());
            calibrator.pushFrame(nv21("blank.png"), W, H, FrameFormat.NV21);
            assertEquals(SnapshotOutcome.NO_TARGET, calibrator.addSnapshot());
            calibrator.pushFrame(nv21("pose_04.png"), W, H, FrameFormat.NV21);
            assertEquals(SnapshotOutcome.RECORDED, calibrator.addSnapshot());
            assertEquals(2, calibrator.status().snapshots());

            logLines.clear();
            calibrator.pushFrame(still, W, H, FrameFormat.NV21);
            assertTrue(Calibration.nAddPicture(calibrator.id()), "the library's add keeps storing");
            assertEquals(3, calibrator.status().snapshots());
            assertTrue(logLines.contains("WARN  : The snapshot repeats a stored one, centre for centre."), logLines.toString());
        }
    }

    /**
     * The package Javadoc's example, as written there: a snapshot from the listener while not
     * ready, frames pushed until ready. A sheet held still gives one snapshot and no solve; once it
     * moves, five poses give the rendering camera.
     */
    @Test
    void thePackageExampleWaitsForFivePosesWhileTheSheetIsHeldStill() throws Exception {
        final List<String> frames = new ArrayList<>();
        for (int i = 0; i < 15; ++i) frames.add("pose_00.png");
        final int stillFrames = frames.size();
        for (int pose = 1; pose < 20; ++pose) frames.add(String.format("pose_%02d.png", pose));
        final double[] truth = CalibratorTest.truth();
        try (Calibrator calibrator = new Calibrator(W, H, 0.02f, Mode.MONOCULAR)) {
            calibrator.setListener((jpeg, status, frameTag) -> {
                if (status.state() == State.NOT_READY) calibrator.addSnapshot();
            });
            int tag = 0;
            for (; calibrator.status().state() == State.NOT_READY; ++tag) {
                assertTrue(tag < frames.size(), "ready before the frames run out");
                calibrator.pushFrame(nv21(frames.get(tag)), W, H, FrameFormat.NV21, tag);
                if (tag == stillFrames - 1) {
                    final CalibrationStatus held = calibrator.status();
                    assertEquals(State.NOT_READY, held.state(), "a still sheet never makes it ready");
                    assertEquals(1, held.snapshots());
                }
            }
            assertEquals(stillFrames + 4, tag, "ready at the fifth pose");
            calibrator.calibrate(Model.CLASSIC);
            final CalibrationResult result = calibrator.awaitResult(SOLVE_LIMIT);
            assertEquals(truth[0], result.cameraMatrix()[0], 0.01 * truth[0], "fx");
            assertEquals(truth[1], result.cameraMatrix()[4], 0.01 * truth[1], "fy");
        }
    }

    /** The layer logs from INFO on: the DEBUG line of a snapshot without a target only after setLogLevel(DEBUG). */
    @Test
    void theLayerLogsFromInfoUntilToldOtherwise() throws Exception {
        final String debugLine = "DEBUG : Pattern not detected. No points added.";
        try (Calibrator calibrator = new Calibrator(W, H, 0.02f, Mode.MONOCULAR)) {
            calibrator.pushFrame(nv21("blank.png"), W, H, FrameFormat.NV21);
            logLines.clear();
            assertFalse(calibrator.takeSnapshot());
            assertFalse(logLines.contains(debugLine), logLines.toString());
            Calibrator.setLogLevel(LogLevel.DEBUG);
            try {
                assertFalse(calibrator.takeSnapshot());
                assertTrue(logLines.contains(debugLine), logLines.toString());
            } finally {
                Calibrator.setLogLevel(LogLevel.INFO);
            }
            assertThrows(IllegalArgumentException.class, () -> Calibrator.setLogLevel(null));
        }
    }

    /** What a real app got wrong silently: previews beyond the limit, pose models that are not JSON. */
    @Test
    @SuppressWarnings("deprecation")
    void oversizedPreviewsAndUnreadablePoseModelsAreRefusedClearly(@TempDir Path scratch) throws Exception {
        final Path notJson = Files.writeString(scratch.resolve("poses.json"), "poses: 12");
        try (Calibrator calibrator = new Calibrator(W, H, 0.02f, Mode.MONOCULAR)) {
            final int[][] sizes = {{100000, 100000}, {7681, 10}, {10, 7681}, {7680, 7680}};
            for (int[] size : sizes) {
                final IllegalArgumentException refused = assertThrows(IllegalArgumentException.class,
                        () -> calibrator.setPreviewListener((jpeg, status, tag) -> {}, size[0], size[1]));
                assertTrue(refused.getMessage().contains(size[0] + " x " + size[1]), refused.getMessage());
                assertThrows(IllegalArgumentException.class,
                        () -> calibrator.setListener((jpeg, status, tag) -> {}, true, size[0], size[1]));
            }
            final AtomicReference<byte[]> shown = new AtomicReference<>();
            calibrator.setPreviewListener((jpeg, status, tag) -> shown.set(jpeg), 7680, 4320);
            calibrator.setPreviewListener((jpeg, status, tag) -> shown.set(jpeg), 320, 240);
            calibrator.pushFrame(nv21("blank.png"), W, H, FrameFormat.NV21);
            assertEquals(320, Frames.widthOfJpeg(shown.get()));

            final IllegalArgumentException model =
                    assertThrows(IllegalArgumentException.class, () -> calibrator.startAssistant(notJson));
            assertTrue(model.getMessage().contains(notJson.toString()), model.getMessage());
        }
    }

    /** BGR frames reach the library as RGB: the listener's picture has the frame's own colours. */
    @Test
    void bgrAndRgbFramesShowTheirOwnColours() throws Exception {
        final byte[] bgr = Frames.gradient(W, H);
        final AtomicReference<byte[]> shown = new AtomicReference<>();
        try (Calibrator calibrator = new Calibrator(W, H, 0.02f, Mode.MONOCULAR)) {
            calibrator.setPreviewListener((jpeg, status, tag) -> shown.set(jpeg), W, H);
            calibrator.pushFrame(bgr, W, H, FrameFormat.BGR, 1);
            assertTrue(Frames.shareWithin(bgr, Frames.decodeJpeg(shown.get()), 24) > 0.95, "BGR");
            calibrator.pushFrame(Frames.toRgb(bgr), W, H, FrameFormat.RGB, 2);
            assertTrue(Frames.shareWithin(bgr, Frames.decodeJpeg(shown.get()), 24) > 0.95, "RGB");
        }
    }

    /** A closed source leaves the calibrator free to open the next one. */
    @Test
    void aClosedSourceMayBeOpenedAgain() throws Exception {
        final String video = CalibratorTest.fixture("calibration.avi").toString();
        try (Calibrator calibrator = new Calibrator(W, H, 0.02f, Mode.MONOCULAR)) {
            for (int round = 0; round < 3; ++round) {
                calibrator.openVideo(video);
                assertThrows(IllegalStateException.class, () -> calibrator.openVideo(video), "round " + round);
                calibrator.closeSource();
            }
        }
    }

    /** The layer's types show none of the bridge's numbers and names. */
    @Test
    void theLayerShowsNoBridgeDetails() throws Exception {
        final Object[][] hidden = {
            {CalibrationStatus.class, "code"}, {State.class, "code"}, {State.class, "of"}, {Mode.class, "code"},
            {Model.class, "code"}, {FrameFormat.class, "bridgeName"}, {LogLevel.class, "code"},
        };
        for (Object[] entry : hidden) {
            for (Method method : ((Class<?>) entry[0]).getDeclaredMethods()) {
                if (method.getName().equals(entry[1])) {
                    assertFalse(Modifier.isPublic(method.getModifiers()), entry[0] + "." + entry[1]);
                }
            }
        }
        assertTrue(Modifier.isPublic(Calibration.class.getMethod("nNextFrame", int.class, byte[].class, int.class,
                int.class, String.class, int.class).getModifiers()), "the bridge stays as it is");
    }
}
