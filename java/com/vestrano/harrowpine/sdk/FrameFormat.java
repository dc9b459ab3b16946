package com.vestrano.harrowpine.sdk;

/**
 * The pixel format of a raw frame pushed with {@link Calibrator#pushFrame(byte[], int, int, FrameFormat)};
 * where its rows lie in the buffer is a {@link FrameLayout}.
 */
public enum FrameFormat {
    /** YUV 4:2:0: plane Y, then V and U interleaved (Android's camera preview). */
    NV21(Calibration.FORMAT_NV21, true),
    /** YUV 4:2:0: plane Y, then U and V interleaved. */
    NV12(Calibration.FORMAT_NV12, true),
    /** YUV 4:2:0: planes Y, U, V. */
    I420(Calibration.FORMAT_I420, true),
    /** YUV 4:2:0: planes Y, V, U. */
    YV12(Calibration.FORMAT_YV12, true),
    /** Packed R, G, B, three bytes a pixel. */
    RGB(Calibration.FORMAT_RGB, false),
    /** Packed B, G, R, three bytes a pixel; reordered to {@link #RGB} before it is pushed. */
    BGR(Calibration.FORMAT_RGB, false);

    private final String bridgeName;
    private final boolean yuv;

    FrameFormat(String bridgeName, boolean yuv) {
        this.bridgeName = bridgeName;
        this.yuv = yuv;
    }

    /** The bridge's name of the layout the frame is pushed in, one of the FORMAT_ names of Calibration. */
    String bridgeName() {
        return bridgeName;
    }

    /**
     * The bytes a frame of this layout holds at least, rows unpadded.
     *
     * @param width frame width
     * @param height frame height
     * @return the minimal buffer length
     */
    public long minimumLength(int width, int height) {
        final long pixels = (long) width * height;
        return yuv ? pixels * 3 / 2 : pixels * 3;
    }

    /** Swaps the first and third byte of every pixel of packed three-byte pixels, in place. */
    static void swapRedBlue(byte[] pixels) {
        for (int i = 0; i + 2 < pixels.length; i += 3) {
            final byte first = pixels[i];
            pixels[i] = pixels[i + 2];
            pixels[i + 2] = first;
        }
    }

    /** The bytes of a row of pixels (of the luma plane for YUV). */
    long tightStride(int width) {
        return yuv ? width : 3L * width;
    }

    /**
     * Tells whether this is one of the YUV 4:2:0 layouts, whose frames have even sizes.
     *
     * @return true for the four YUV layouts
     */
    public boolean isYuv() {
        return yuv;
    }
}
