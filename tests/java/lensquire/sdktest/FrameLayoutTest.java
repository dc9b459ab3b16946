package lensquire.sdktest;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vestrano.harrowpine.sdk.Calibrator;
import com.vestrano.harrowpine.sdk.FrameFormat;
import com.vestrano.harrowpine.sdk.FrameLayout;
import com.vestrano.harrowpine.sdk.Mode;
import com.vestrano.harrowpine.sdk.SnapshotOutcome;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * Camera buffers as they come: padded rows with an unpadded last row, planes inside a larger reused
 * buffer, direct byte buffers. Each is read as the same picture as its tight form, and a length
 * that fits no layout is refused with its numbers.
 */
class FrameLayoutTest {
    private static final int W = 640;
    private static final int H = 480;
    private static final int STRIDE = 704;  // rows padded to 64 bytes more
    private static final int LEAD = 4096;   // bytes before the frame in a reused buffer

    @BeforeAll
    static void quietLog() {
        Calibrator.setLogHandler(line -> {});
    }

    @AfterAll
    static void consoleLog() {
        Calibrator.setLogHandler(null);
    }

    /** The picture's bytes in one plane layout: each plane row copied to its place in {@code out}. */
    private static void place(byte[] tight, int tightAt, int rows, int rowBytes, byte[] out, int at, int stride) {
        for (int row = 0; row < rows; ++row) System.arraycopy(tight, tightAt + row * rowBytes, out, at + row * stride, rowBytes);
    }

    /** A camera buffer of {@code tight}: planes at their offsets with their strides, the last row unpadded. */
    private static byte[] spread(byte[] tight, String format, int lead, int stride, int tail) {
        final boolean semi = format.startsWith("NV");
        final int chromaRows = H / 2;
        final int chromaStride = semi ? stride : stride / 2;
        final int chromaBytes = semi ? W : W / 2;
        final int lumaEnd = lead + stride * H;
        final int firstEnd = lumaEnd + chromaStride * (chromaRows - 1) + chromaBytes;
        final int end = semi ? firstEnd : lumaEnd + chromaStride * chromaRows + chromaStride * (chromaRows - 1) + chromaBytes;
        final byte[] out = new byte[end + tail];
        place(tight, 0, H, W, out, lead, stride);
        place(tight, W * H, chromaRows, chromaBytes, out, lumaEnd, chromaStride);
        if (!semi) place(tight, W * H + (W / 2) * chromaRows, chromaRows, chromaBytes, out,
                lumaEnd + chromaStride * chromaRows, chromaStride);
        return out;
    }

    private static FrameLayout layoutOf(String format, int lead, int stride) {
        if (format.startsWith("NV")) return FrameLayout.semiPlanar(lead, stride, lead + stride * H, stride);
        final int first = lead + stride * H;
        return FrameLayout.planar(lead, stride, first, first + (stride / 2) * (H / 2), stride / 2);
    }

    @Test
    void paddedAndOffsetBuffersReadAsTheirTightFrame() throws Throwable {
        final byte[] bgr = Frames.readPng(CalibratorTest.fixture("pose_00.png").toString());
        final AtomicReference<byte[]> shown = new AtomicReference<>();
        try (Calibrator calibrator = new Calibrator(W, H, 0.02f, Mode.MONOCULAR)) {
            calibrator.setPreviewListener((jpeg, status, tag) -> shown.set(jpeg), W, H);
            // The sheet, for its centres; a colourful gradient, for chroma planes in their places.
            final byte[][] pictures = {bgr, Frames.gradient(W, H)};
            for (int picture = 0; picture < pictures.length; ++picture)
            for (FrameFormat format : new FrameFormat[] {FrameFormat.NV21, FrameFormat.NV12, FrameFormat.I420, FrameFormat.YV12}) {
                final boolean sheet = picture == 0;
                final byte[] tight = Frames.toYuv(pictures[picture], W, H, format.name(), W);
                calibrator.reset();
                calibrator.pushFrame(tight, W, H, format, 0);
                final byte[] expected = Frames.decodeJpeg(shown.get());
                if (sheet) assertEquals(SnapshotOutcome.RECORDED, calibrator.addSnapshot(), format + " tight");

                final byte[] padded = spread(tight, format.name(), 0, STRIDE, 0);
                final byte[] reused = spread(tight, format.name(), LEAD, STRIDE, 100_000);
                final ByteBuffer direct = ByteBuffer.allocateDirect(reused.length + 10);
                direct.position(10);
                direct.put(reused);
                direct.position(10);
                final List<Object[]> cases = new ArrayList<>();
                cases.add(new Object[] {"padded rows, last row unpadded", (Executable) () ->
                        calibrator.pushFrame(padded, W, H, format, FrameLayout.rows(STRIDE), 1)});
                cases.add(new Object[] {"planes in a larger buffer", (Executable) () ->
                        calibrator.pushFrame(reused, W, H, format, layoutOf(format.name(), LEAD, STRIDE), 2)});
                cases.add(new Object[] {"direct buffer from its position", (Executable) () ->
                        calibrator.pushFrame(direct, W, H, format, layoutOf(format.name(), LEAD, STRIDE), 3)});
                cases.add(new Object[] {"tight direct buffer", (Executable) () -> {
                    final ByteBuffer plain = ByteBuffer.allocateDirect(tight.length);
                    plain.put(tight).flip();
                    calibrator.pushFrame(plain, W, H, format, FrameLayout.TIGHT, 4);
                }});
                for (Object[] c : cases) {
                    shown.set(null);
                    ((Executable) c[1]).execute();
                    final String what = format + ", " + c[0];
                    assertTrue(Frames.shareWithin(expected, Frames.decodeJpeg(shown.get()), 8) > 0.99, what);
                    if (sheet) assertEquals(SnapshotOutcome.REPEATED_VIEW, calibrator.addSnapshot(), what + ": the same centres");
                }
                assertEquals(10, direct.position(), "the buffer's position is kept");
            }
            // Packed rows with padding, as BGR and RGB.
            final int rgbStride = 3 * W + 64;
            final byte[] rgb = Frames.toRgb(bgr);
            final byte[] paddedRgb = new byte[rgbStride * (H - 1) + 3 * W];
            final byte[] paddedBgr = new byte[paddedRgb.length];
            place(rgb, 0, H, 3 * W, paddedRgb, 0, rgbStride);
            place(bgr, 0, H, 3 * W, paddedBgr, 0, rgbStride);
            calibrator.reset();
            calibrator.pushFrame(rgb, W, H, FrameFormat.RGB, 0);
            final byte[] expected = Frames.decodeJpeg(shown.get());
            assertEquals(SnapshotOutcome.RECORDED, calibrator.addSnapshot());
            calibrator.pushFrame(paddedRgb, W, H, FrameFormat.RGB, FrameLayout.rows(rgbStride), 5);
            assertTrue(Frames.shareWithin(expected, Frames.decodeJpeg(shown.get()), 8) > 0.99, "padded RGB");
            calibrator.pushFrame(paddedBgr, W, H, FrameFormat.BGR, FrameLayout.rows(rgbStride), 6);
            assertTrue(Frames.shareWithin(expected, Frames.decodeJpeg(shown.get()), 8) > 0.99, "padded BGR");
        }
    }

    /** No length is guessed: a buffer that fits no layout is refused, naming its numbers. */
    @Test
    void aLengthThatFitsNoLayoutIsRefusedWithItsNumbers() throws Exception {
        final int cameraLength = STRIDE * (H * 3 / 2 - 1) + W;  // padded rows, last row unpadded
        try (Calibrator calibrator = new Calibrator(W, H, 0.02f, Mode.MONOCULAR)) {
            final Object[][] refusals = {
                {(Executable) () -> calibrator.pushFrame(new byte[cameraLength], W, H, FrameFormat.NV21),
                    new String[] {"" + cameraLength, "640 x 480", "rows of 640"}},
                {(Executable) () -> calibrator.pushFrame(new byte[W * H * 3], W, H, FrameFormat.NV21),
                    new String[] {"" + W * H * 3, "640 x 480", "FrameLayout"}},
                {(Executable) () -> calibrator.pushFrame(new byte[W * H * 3 + 1], W, H, FrameFormat.RGB),
                    new String[] {"" + (W * H * 3 + 1), "640 x 480", "rows of 1920"}},
                {(Executable) () -> calibrator.pushFrame(new byte[cameraLength - 1], W, H, FrameFormat.NV21,
                        FrameLayout.rows(STRIDE), 0),
                    new String[] {"" + (cameraLength - 1), "640 x 480", "stride of 704", "needs " + cameraLength}},
                {(Executable) () -> calibrator.pushFrame(new byte[cameraLength], W, H, FrameFormat.NV21,
                        FrameLayout.rows(600), 0),
                    new String[] {"stride of 600", "640 bytes of a row", "640 x 480"}},
                {(Executable) () -> calibrator.pushFrame(ByteBuffer.allocateDirect(1000), W, H, FrameFormat.I420,
                        FrameLayout.TIGHT, 0),
                    new String[] {"1000 bytes", "640 x 480", "stride of 640"}},
                {(Executable) () -> calibrator.pushFrame(new byte[cameraLength], W, H, FrameFormat.NV21,
                        FrameLayout.planar(0, W, W * H, W * H * 5 / 4, W / 2), 0),
                    new String[] {"planar", "NV21"}},
                {(Executable) () -> calibrator.pushFrame(new byte[100], W, H, FrameFormat.NV21),
                    new String[] {"Frame buffer has a wrong format. Cannot decode incoming frame.", "100 bytes"}},
                {(Executable) () -> FrameLayout.rows(0), new String[] {"0"}},
                {(Executable) () -> FrameLayout.semiPlanar(-1, W, 0, W), new String[] {"-1"}},
            };
            for (Object[] refusal : refusals) {
                final IllegalArgumentException thrown = assertThrows(IllegalArgumentException.class, (Executable) refusal[0]);
                for (String part : (String[]) refusal[1]) {
                    assertTrue(thrown.getMessage().contains(part), "\"" + part + "\" in: " + thrown.getMessage());
                }
            }
            assertEquals(0, calibrator.status().snapshots());
        }
    }
}
