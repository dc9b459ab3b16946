package lensquire.sdktest;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vestrano.harrowpine.sdk.Calibration;
import java.io.IOException;
import lensquire.test.RecordingListener;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Raw frames pushed with nNextFrame, made here from a known picture, reach the listener as that
 * picture: within the YUV and JPEG rounding for nearly every byte (the overlay text covers the
 * rest). A swapped chroma pair, a wrong row step or reversed colours miss by far.
 */
class RawFrameTest {
    private static final int WIDTH = 640;
    private static final int HEIGHT = 480;
    private static final int TOLERANCE = 12;   // grey levels: YUV 4:2:0 round trip, then JPEG quality 70
    private static final double SHARE = 0.95;  // of the bytes; the overlay lines cover a few per cent

    private final byte[] picture = Frames.gradient(WIDTH, HEIGHT);
    private int id;
    private RecordingListener listener;

    @BeforeEach
    void create() {
        Calibration.nSetLogLevel(Calibration.LOG_ERROR);
        id = Calibration.nNewCalibrator(4, 11, 0.02f, Calibration.MONOCULAR, WIDTH, HEIGHT);
        listener = new RecordingListener();
        Calibration.nRegisterCalibrationListener(id, listener, true, 0, 0);
    }

    @AfterEach
    void delete() {
        Calibration.nDeleteCalibrator(id);
    }

    private byte[] deliveredPicture(byte[] buffer, String format) throws IOException {
        Calibration.nNextFrame(id, buffer, WIDTH, HEIGHT, format, 1);
        assertEquals(1, listener.count(), "one delivery, on this thread, before nNextFrame returned");
        assertTrue(listener.status(0).contains("\"op\": \"cs\""), listener.status(0));
        return Frames.decodeJpeg(listener.frame(0));
    }

    @ParameterizedTest(name = "{0}, rows of {1} bytes")
    @CsvSource({"I420, 640", "YV12, 640", "NV12, 640", "NV21, 640", "I420, 704", "YV12, 704", "NV12, 704",
        "NV21, 704"})
    void yuvFramesArriveAsThePicture(String format, int rowStep) throws IOException {
        final byte[] buffer = Frames.toYuv(picture, WIDTH, HEIGHT, format, rowStep);
        assertEquals(rowStep == 704 ? 506880 : 460800, buffer.length);
        final double share = Frames.shareWithin(picture, deliveredPicture(buffer, format), TOLERANCE);
        assertTrue(share > SHARE, format + ": only " + share + " of the bytes within " + TOLERANCE);
    }

    @Test
    void rgbFramesArriveWithTheirBytesReversed() throws IOException {
        final double share =
                Frames.shareWithin(picture, deliveredPicture(Frames.toRgb(picture), Calibration.FORMAT_RGB), TOLERANCE);
        assertTrue(share > SHARE, "only " + share + " of the bytes within " + TOLERANCE);
    }

    @Test
    void theWrongLayoutDoesNotPass() throws IOException {
        // The check itself: NV12 bytes read as NV21 swap the chroma and must fail it.
        final byte[] buffer = Frames.toYuv(picture, WIDTH, HEIGHT, "NV12", WIDTH);
        final double share = Frames.shareWithin(picture, deliveredPicture(buffer, Calibration.FORMAT_NV21), TOLERANCE);
        assertTrue(share < SHARE, "swapped chroma came through as " + share);
    }

    /**
     * Buffers that cannot hold the frame they describe, and formats the bridge does not know: nothing
     * reaches the listener and nothing is raised, and the next good frame still arrives (the line
     * each logs is checked by the native raw frame test).
     */
    @ParameterizedTest(name = "{0} of {1} bytes at {2} x {3}")
    @CsvSource({
        "NV21, 400000, 640, 480", "NV12, 460799, 640, 480", "I420, 0, 640, 480", "8BPS, 921599, 640, 480",
        "I420, 461440, 640, 481", "YV12, 461440, 640, 481", "NV12, 461440, 640, 481", "NV21, 461440, 640, 481",
        "NV21, 461760, 641, 480", "NV21, 460800, 0, 480", "YV12, 460800, 640, 0", "8BPS, 921600, -640, 480",
        "NV12, 460800, 640, -480", "I420, 16, 2147483647, 2", "8BPS, 16, 65536, 65536", "nv21, 460800, 640, 480",
        "'', 460800, 640, 480", "RGB, 921600, 640, 480", "BGR3, 921600, 640, 480", "'NV21 ', 460800, 640, 480"})
    void badFramesReachNoListenerAndLeaveTheBridgeWorking(String format, int length, int width, int height)
            throws IOException {
        Calibration.nNextFrame(id, new byte[length], width, height, format, 1);
        assertEquals(0, listener.count(), "a frame that cannot be read was delivered");
        final byte[] next = deliveredPicture(Frames.toRgb(picture), Calibration.FORMAT_RGB);
        assertTrue(Frames.shareWithin(picture, next, TOLERANCE) > SHARE, "the next good frame did not arrive whole");
    }

    @Test
    void listenerGetsResizedJpegFramesAndStatusRepliesFromNv21Pushes() throws IOException {
        Calibration.nRegisterCalibrationListener(id, listener, true, 320, 240);
        final byte[] buffer = Frames.toYuv(picture, WIDTH, HEIGHT, "NV21", WIDTH);
        for (int tag = 0; tag < 3; ++tag) Calibration.nNextFrame(id, buffer, WIDTH, HEIGHT, "NV21", tag);
        assertEquals(3, listener.count());
        for (int i = 0; i < 3; ++i) {
            final byte[] jpeg = listener.frame(i);
            assertEquals((byte) 0xFF, jpeg[0]);
            assertEquals((byte) 0xD8, jpeg[1]);
            assertEquals(320, Frames.widthOfJpeg(jpeg));
            assertTrue(listener.status(i).contains("\"ii\": 100"), listener.status(i));
        }
    }
}
