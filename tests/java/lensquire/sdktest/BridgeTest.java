package lensquire.sdktest;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vestrano.harrowpine.sdk.Calibration;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Base64;
import javax.imageio.ImageIO;
import java.awt.image.BufferedImage;
import lensquire.test.RecordingListener;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The bridge's registry, defaults, conversions and exceptions, as an app meets them. */
class BridgeTest {
    private static final int UNKNOWN = 987654;

    private int id;

    @BeforeEach
    void create() {
        Calibration.nSetLogLevel(Calibration.LOG_ERROR);
        id = Calibration.nNewCalibrator(4, 11, 0.02f, Calibration.MONOCULAR, 640, 480);
    }

    @AfterEach
    void delete() {
        Calibration.nDeleteCalibrator(id);
    }

    @Test
    void newCalibratorsOfAFreshProcessAreNumberedFromZero() throws Exception {
        final String output = Probe.run(BridgeProbe.class, "ids");
        assertTrue(output.contains("ids 0 1"), output);
    }

    @Test
    void unknownIdentifierDefaultsReachJavaUnchanged() {
        assertFalse(Calibration.nDeleteCalibrator(UNKNOWN));
        assertFalse(Calibration.nIsDetected(UNKNOWN));
        assertFalse(Calibration.nGetFlip(UNKNOWN));
        assertFalse(Calibration.nStartAssistant(UNKNOWN, "model.json"));
        assertFalse(Calibration.nStopAssistant(UNKNOWN));
        assertFalse(Calibration.nAddPicture(UNKNOWN));
        assertFalse(Calibration.nAddStereoPicture(UNKNOWN));
        assertFalse(Calibration.nOpenNativeCamera(UNKNOWN, 0, 640, 480, 30, 0));
        assertFalse(Calibration.nOpenNativeStereoCamera(UNKNOWN, 0, 1, 640, 480, 30));
        assertFalse(Calibration.nOpenFFmpegContent(UNKNOWN, "video.avi"));
        assertFalse(Calibration.nOpenGstreamerPipe(UNKNOWN, "videotestsrc ! appsink"));
        assertEquals(-1, Calibration.nGetStatus(UNKNOWN));
        assertEquals(-2, Calibration.nGetPictureCount(UNKNOWN));
        assertEquals(-3, Calibration.nGetAssistantGoal(UNKNOWN));
        assertEquals(-2.0f, Calibration.nGetError(UNKNOWN));
        assertEquals("", Calibration.nGetCalibrationJSON(UNKNOWN, false, ""));
        assertEquals("junk", Calibration.nDetectPattern(UNKNOWN, "junk", 70));
        for (String[] reply : new String[][] {
                 {Calibration.nAddPictureOxa(UNKNOWN), "snapshot"},
                 {Calibration.nAddStereoPictureOxa(UNKNOWN), "snapshot"},
                 {Calibration.nCalibrateOxa(UNKNOWN, Calibration.MODEL_CLASSIC), "calibrate"},
                 {Calibration.nCalibrateStereoOxa(UNKNOWN, "{}", "{}", Calibration.MODEL_CLASSIC), "calibrate"},
                 {Calibration.nGetStatusOxa(UNKNOWN), "cs"}}) {
            assertEquals("{\n    \"c\": \"error\",\n    \"id\": " + UNKNOWN + ",\n    \"it\": \"ID not found.\",\n"
                    + "    \"op\": \"" + reply[1] + "\"\n}", reply[0]);
        }
        // The calls without a result return normally.
        Calibration.nResetCalibrator(UNKNOWN);
        Calibration.nSetFlip(UNKNOWN, true);
        Calibration.nCalibrate(UNKNOWN, Calibration.MODEL_CLASSIC);
        Calibration.nCalibrateStereo(UNKNOWN, "{}", "{}", Calibration.MODEL_CLASSIC);
        Calibration.nCloseNativeCamera(UNKNOWN);
        Calibration.nCloseStereoNativeCamera(UNKNOWN);
        Calibration.nCloseFFmpegContent(UNKNOWN);
        Calibration.nCloseGstreamerPipe(UNKNOWN);
        Calibration.nOpenJpegB64FrameGrabber(UNKNOWN);
        Calibration.nCloseJpegB64FrameGrabber(UNKNOWN);
        Calibration.nNextFrameJpegB64(UNKNOWN, "junk", 1);
        Calibration.nOpenRGBFrameGrabber(UNKNOWN);
        Calibration.nCloseRGBFrameGrabber(UNKNOWN);
        Calibration.nNextFrame(UNKNOWN, new byte[640 * 480 * 3], 640, 480, Calibration.FORMAT_RGB, 1);
        Calibration.nOpenPreview(UNKNOWN);
        Calibration.nClosePreview(UNKNOWN);
        Calibration.nRegisterJavaVM(UNKNOWN);
        Calibration.nRegisterCalibrationListener(UNKNOWN, new RecordingListener(), true, 0, 0);
    }

    @Test
    void registeredCalibratorAnswersThroughEveryConversion() {
        assertEquals(Calibration.STATUS_NOT_READY, Calibration.nGetStatus(id));
        assertEquals(0, Calibration.nGetPictureCount(id));
        assertFalse(Calibration.nGetFlip(id));
        Calibration.nSetFlip(id, true);
        assertTrue(Calibration.nGetFlip(id));
        assertEquals(-1, Calibration.nGetAssistantGoal(id));
        assertEquals("5.1.0", Calibration.nGetVersion());
        assertTrue(Calibration.nGetOpenCVBuildInfo().contains("OpenCV"));
        final String status = Calibration.nGetStatusOxa(id);
        assertTrue(status.contains("\"ii\": 100") && status.contains("\"ni\": 0") && !status.contains("\"id\""), status);
        final String snapshot = Calibration.nAddPictureOxa(id);
        assertTrue(snapshot.contains("\"it\": \"Pattern not detected.\"") && snapshot.contains("\"id\": " + id),
                snapshot);
        Calibration.nDisableConsoleLogger();
        Calibration.nDisableFileLogger();
    }

    @Test
    void detectPatternKeepsJunkAndReencodesAnImage() throws IOException {
        final String junk = "not an image \u00e9\u4e2d\ud83d\ude00 \u0000 end";
        assertEquals(junk, Calibration.nDetectPattern(id, junk, 70));

        final BufferedImage blank = new BufferedImage(640, 480, BufferedImage.TYPE_3BYTE_BGR);
        final ByteArrayOutputStream jpeg = new ByteArrayOutputStream();
        ImageIO.write(blank, "jpg", jpeg);
        final String image = Base64.getEncoder().encodeToString(jpeg.toByteArray());
        final String annotated = Calibration.nDetectPattern(id, image, 80);
        assertNotEquals(image, annotated);
        assertEquals(640, Frames.widthOfJpeg(Base64.getDecoder().decode(annotated)));
        assertFalse(Calibration.nIsDetected(id));
    }

    @Test
    void libraryFailuresArriveAsJavaExceptions() throws IOException {
        final Path notJson = Files.createTempFile("model", ".json");
        try {
            Files.writeString(notJson, "this is not a pose model");
            final IllegalArgumentException model = assertThrows(IllegalArgumentException.class,
                    () -> Calibration.nStartAssistant(id, notJson.toString()));
            assertTrue(model.getMessage().contains("parse"), model.getMessage());
        } finally {
            Files.delete(notJson);
        }
        final IllegalArgumentException nullText =
                assertThrows(IllegalArgumentException.class, () -> Calibration.nDetectPattern(id, null, 70));
        assertTrue(nullText.getMessage().contains("image"), nullText.getMessage());
        assertThrows(IllegalArgumentException.class,
                () -> Calibration.nNextFrame(id, null, 640, 480, Calibration.FORMAT_NV21, 1));

        // The VM and the calibrator work on afterwards.
        assertEquals(Calibration.STATUS_NOT_READY, Calibration.nGetStatus(id));
        assertEquals("junk", Calibration.nDetectPattern(id, "junk", 70));
    }

    // Names beyond the Basic Multilingual Plane reach the file system as UTF-8: the assistant reads
    // its model and the video opens from a folder named with a four-byte character.
    @Test
    void pathsWithACharacterBeyondTheBasicPlaneOpen(@TempDir Path scratch) throws Exception {
        assertEquals("UTF-8", System.getProperty("sun.jnu.encoding"), "the test needs a UTF-8 locale");
        final Path folder = Files.createDirectories(scratch.resolve("emoji\uD83D\uDE00"));
        final Path model = Files.copy(Path.of(System.getProperty("lensquire.share"), "pose_model_640x480.json"),
                folder.resolve("pose.json"));
        final Path video = Files.copy(CalibrationFromJavaTest.fixtures().resolve("calibration.avi"),
                folder.resolve("video.avi"));
        assertTrue(Calibration.nStartAssistant(id, model.toString()));
        assertTrue(Calibration.nGetAssistantGoal(id) > 0, "goal " + Calibration.nGetAssistantGoal(id));
        assertTrue(Calibration.nOpenFFmpegContent(id, video.toString()));
        Calibration.nCloseFFmpegContent(id);
    }

    // Refused arguments of a new calibrator: the library's error line is the exception's message,
    // and no identifier is used up.
    @ParameterizedTest(name = "{6}")
    @CsvSource(delimiter = '|', value = {
        "0|0|0.02|0|640|480|Cannot create a calibrator: the pattern size 0 x 0 is not positive.",
        "-4|-11|0.02|0|640|480|Cannot create a calibrator: the pattern size -4 x -11 is not positive.",
        "4|11|NaN|0|640|480|Cannot create a calibrator: the grid unit nan is not a positive finite number.",
        "4|11|-0.02|0|640|480|Cannot create a calibrator: the grid unit -0.02 is not a positive finite number.",
        "4|11|0.02|7|640|480|Cannot create a calibrator: mode 7 is neither MONOCULAR (0) nor STEREO (1).",
        "4|11|0.02|0|0|0|Cannot create a calibrator: the working size 0 x 0 is not positive or holds more pixels than 7680 x 4320.",
        "4|11|0.02|0|-640|-480|Cannot create a calibrator: the working size -640 x -480 is not positive or holds more pixels than 7680 x 4320.",
        "4|11|0.02|0|100000|100000|Cannot create a calibrator: the working size 100000 x 100000 is not positive or holds more pixels than 7680 x 4320.",
    })
    void newCalibratorRefusesArgumentsItCannotWorkWith(int width, int height, float hdist, int mode, int imgWidth,
            int imgHeight, String line) {
        final IllegalArgumentException refused = assertThrows(IllegalArgumentException.class,
                () -> Calibration.nNewCalibrator(width, height, hdist, mode, imgWidth, imgHeight));
        assertEquals(line, refused.getMessage());
        final int next = Calibration.nNewCalibrator(4, 11, 0.02f, Calibration.MONOCULAR, 640, 480);
        assertEquals(id + 1, next);
        Calibration.nDeleteCalibrator(next);
    }

    @Test
    void unknownModelIsRefusedWithANonSuccessReply() {
        final String reply = Calibration.nCalibrateOxa(id, 12345);
        assertTrue(reply.contains("\"c\": \"error\""), reply);
        assertTrue(reply.contains("\"it\": \"Cannot calibrate: 12345 is no distortion model (MODEL_CLASSIC 10, "
                + "MODEL_RATIONAL 20, MODEL_FULL 30).\""), reply);
        assertEquals(Calibration.STATUS_NOT_READY, Calibration.nGetStatus(id));
    }

    /** The failure's class exactly (not a subclass), its message holding {@code part}. */
    private static void assertFailure(Class<?> type, String part, Executable call) {
        final Throwable failure = assertThrows(Throwable.class, call);
        assertEquals(type, failure.getClass(), failure.toString());
        assertTrue(failure.getMessage().contains(part), failure.getMessage());
    }

    private static String jpegB64(int width, int height) throws IOException {
        final ByteArrayOutputStream jpeg = new ByteArrayOutputStream();
        ImageIO.write(new BufferedImage(width, height, BufferedImage.TYPE_3BYTE_BGR), "jpg", jpeg);
        return Base64.getEncoder().encodeToString(jpeg.toByteArray());
    }

    /** A pose model of one pose with {@code points} centres, spread like the grid's. */
    private static String poseModel(int points) {
        final StringBuilder data = new StringBuilder();
        for (int k = 0; k < points; ++k) {
            data.append(k == 0 ? "" : ", ").append(200 + 20 * (k % 4) + 10 * (k / 4 % 2)).append(", ")
                    .append(100 + 10 * (k / 4));
        }
        return "{\"count\": 1, \"imgHeight\": 480, \"imgWidth\": 640, \"points0\": {\"cols\": 1, \"data\": ["
                + data + "], \"depth\": 5, \"rows\": " + points + ", \"type\": 13}}";
    }

    /**
     * Each kind of failure inside the library reaches Java as its own exception class: bad input
     * (a null argument, a text that is not JSON or JSON of the wrong shape, a pose of another size,
     * an OpenCV argument error) as an IllegalArgumentException, any other failure (here OpenCV
     * failing to allocate a listener frame larger than any memory) as a plain RuntimeException.
     */
    @Test
    void eachKindOfFailureArrivesAsItsExceptionClass() throws IOException {
        final Path model = Files.createTempFile("model", ".json");
        final int listened = Calibration.nNewCalibrator(4, 11, 0.02f, Calibration.MONOCULAR, 640, 480);
        try {
            assertFailure(IllegalArgumentException.class, "modelPath", () -> Calibration.nStartAssistant(id, null));
            Files.writeString(model, "{\"count\": 1, \"imgWidth\": 640,");
            assertFailure(IllegalArgumentException.class, "parse", () -> Calibration.nStartAssistant(id, model.toString()));
            Files.writeString(model, "{\"count\": \"twelve\"}");
            assertFailure(IllegalArgumentException.class, "type must be number",
                    () -> Calibration.nStartAssistant(id, model.toString()));
            Files.writeString(model, poseModel(43));
            assertFailure(IllegalArgumentException.class, "one centre per circle of the target: a pose has 43",
                    () -> Calibration.nStartAssistant(id, model.toString()));
            Files.writeString(model, poseModel(44));
            assertTrue(Calibration.nStartAssistant(id, model.toString()));
            assertTrue(Calibration.nStopAssistant(id));

            final String farFromTheWorkingAspect = jpegB64(4000, 1);
            assertFailure(IllegalArgumentException.class, "A frame of 4000 x 1 cannot be brought to the working size",
                    () -> Calibration.nDetectPattern(id, farFromTheWorkingAspect, 70));
            assertFailure(IllegalArgumentException.class, "A frame of 4000 x 1 cannot be brought to the working size",
                    () -> Calibration.nNextFrameJpegB64(id, farFromTheWorkingAspect, 1));
            assertFailure(IllegalArgumentException.class, "A frame of 4000 x 2 cannot be brought to the working size",
                    () -> Calibration.nNextFrame(id, new byte[4000 * 2 * 3], 4000, 2, Calibration.FORMAT_RGB, 1));

            // The listener's frames: wider than JPEG allows (an argument error), or too large for any memory.
            final byte[] frame = new byte[640 * 480 * 3];
            Calibration.nRegisterCalibrationListener(listened, new RecordingListener(), true, 70000, 1);
            assertFailure(IllegalArgumentException.class, "Maximum supported image dimension is 65500 pixels",
                    () -> Calibration.nNextFrame(listened, frame, 640, 480, Calibration.FORMAT_RGB, 1));
            Calibration.nRegisterCalibrationListener(listened, new RecordingListener(), true, Integer.MAX_VALUE,
                    Integer.MAX_VALUE);
            assertFailure(RuntimeException.class, "Insufficient memory",
                    () -> Calibration.nNextFrame(listened, frame, 640, 480, Calibration.FORMAT_RGB, 2));

            // The VM and the calibrators work on afterwards.
            final RecordingListener listener = new RecordingListener();
            Calibration.nRegisterCalibrationListener(listened, listener, true, 320, 240);
            Calibration.nNextFrame(listened, frame, 640, 480, Calibration.FORMAT_RGB, 3);
            assertEquals(1, listener.count());
            assertEquals(320, Frames.widthOfJpeg(listener.frame(0)));
            assertEquals(Calibration.STATUS_NOT_READY, Calibration.nGetStatus(id));
        } finally {
            Calibration.nDeleteCalibrator(listened);
            Files.delete(model);
        }
    }

    @ParameterizedTest(name = "{0} {1} bytes {2}x{3}")
    @CsvSource({
        "nv21, 460800, 640, 480, ERROR : ERROR: Non valid image format.",
        "NV12, 400000, 640, 480, ERROR : ERROR: Frame buffer has a wrong format. Cannot decode incoming frame.",
        "8BPS, 921599, 640, 480, ERROR : ERROR: Frame buffer has a wrong format. Cannot decode incoming frame.",
        "8BPS, 0, 640, 480, ERROR : ERROR: Frame buffer has a wrong format. Cannot decode incoming frame.",
        "8BPS, 16, 2147483647, 2147483647, ERROR : ERROR: Frame buffer has a wrong format. Cannot decode incoming frame.",
        "I420, 461440, 640, 481, ERROR : ERROR: Frame buffer has a wrong format. Cannot decode incoming frame.",
        "NV21, 460800, 0, 480, ERROR : ERROR: Frame buffer has a wrong format. Cannot decode incoming frame.",
        "YV12, 460800, -640, 480, ERROR : ERROR: Frame buffer has a wrong format. Cannot decode incoming frame.",
    })
    void rejectedFramesAreLoggedAndNeverDelivered(String format, int length, int width, int height, String line)
            throws Exception {
        final String output = Probe.run(BridgeProbe.class, "frame", format, Integer.toString(length),
                Integer.toString(width), Integer.toString(height));
        assertTrue(output.contains(line + "\n"), output);
        assertTrue(output.contains("delivered 0"), output);
    }

    @Test
    void acceptedFramesLogTheirTraceLine() throws Exception {
        final String output = Probe.run(BridgeProbe.class, "frame", "NV12", "506880", "640", "480");
        assertTrue(output.contains(
                "TRACE : New frame received from JNI. Size: [ 640 x 480 ], format: NV12, buffer size: 506880\n"),
                output);
        assertTrue(output.contains("delivered 1"), output);
        assertFalse(output.contains("ERROR"), output);
    }

    @Test
    void nullListenerStopsDelivery() {
        final RecordingListener listener = new RecordingListener();
        Calibration.nRegisterCalibrationListener(id, listener, false, 0, 0);
        final byte[] frame = Frames.toRgb(Frames.gradient(640, 480));
        Calibration.nNextFrame(id, frame, 640, 480, Calibration.FORMAT_RGB, 1);
        Calibration.nRegisterCalibrationListener(id, null, false, 0, 0);
        Calibration.nNextFrame(id, frame, 640, 480, Calibration.FORMAT_RGB, 2);
        assertEquals(1, listener.count());
        assertEquals(1, listener.frame(0).length);
        assertEquals(0, listener.frame(0)[0]);
    }
}
