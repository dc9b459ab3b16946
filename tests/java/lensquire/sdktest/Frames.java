package lensquire.sdktest;

import java.awt.image.BufferedImage;
import java.io.ByteArrayInputStream;
import java.io.File;
import java.io.IOException;
import javax.imageio.ImageIO;

/**
 * Pictures as packed BGR bytes, and the raw camera buffers an app pushes, made from them here in
 * Java: YUV 4:2:0 of the BT.601 studio range (the one the library decodes), each chroma sample the
 * mean of its 2 x 2 pixels, rows optionally padded; or packed R, G, B.
 */
public final class Frames {
    private Frames() {}

    /** A smooth, colourful picture: a swap of two chroma planes or a wrong row step shows everywhere. */
    public static byte[] gradient(int width, int height) {
        final byte[] bgr = new byte[width * height * 3];
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                final int at = (y * width + x) * 3;
                bgr[at] = (byte) (40 + 180 * x / width);
                bgr[at + 1] = (byte) (40 + 180 * y / height);
                bgr[at + 2] = (byte) (220 - 180 * (x + y) / (width + height));
            }
        }
        return bgr;
    }

    public static byte[] readPng(String path) throws IOException {
        final BufferedImage image = ImageIO.read(new File(path));
        if (image == null) throw new IOException("not an image: " + path);
        return bgrOf(image);
    }

    public static byte[] decodeJpeg(byte[] jpeg) throws IOException {
        final BufferedImage image = ImageIO.read(new ByteArrayInputStream(jpeg));
        if (image == null) throw new IOException("not a JPEG of " + jpeg.length + " bytes");
        return bgrOf(image);
    }

    public static int widthOfJpeg(byte[] jpeg) throws IOException {
        return ImageIO.read(new ByteArrayInputStream(jpeg)).getWidth();
    }

    private static byte[] bgrOf(BufferedImage image) {
        final int width = image.getWidth();
        final int height = image.getHeight();
        final byte[] bgr = new byte[width * height * 3];
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                final int rgb = image.getRGB(x, y);
                final int at = (y * width + x) * 3;
                bgr[at] = (byte) rgb;
                bgr[at + 1] = (byte) (rgb >> 8);
                bgr[at + 2] = (byte) (rgb >> 16);
            }
        }
        return bgr;
    }

    /** Packed R, G, B bytes of a BGR picture ("8BPS"). */
    public static byte[] toRgb(byte[] bgr) {
        final byte[] rgb = new byte[bgr.length];
        for (int at = 0; at < bgr.length; at += 3) {
            rgb[at] = bgr[at + 2];
            rgb[at + 1] = bgr[at + 1];
            rgb[at + 2] = bgr[at];
        }
        return rgb;
    }

    /**
     * The picture in one of the YUV 4:2:0 layouts "I420", "YV12", "NV12", "NV21", with rows of
     * {@code rowStep} bytes (the width for packed rows) in every plane row of the buffer.
     */
    public static byte[] toYuv(byte[] bgr, int width, int height, String format, int rowStep) {
        final int rows = height * 3 / 2;
        final byte[] buffer = new byte[rows * rowStep];
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                final int at = (y * width + x) * 3;
                final int b = bgr[at] & 0xFF, g = bgr[at + 1] & 0xFF, r = bgr[at + 2] & 0xFF;
                buffer[y * rowStep + x] = clamp(0.257 * r + 0.504 * g + 0.098 * b + 16);
            }
        }
        // The chroma planes as the buffer rows see them: planar U and V each half a row wide, a
        // quarter of the height in rows (two half-width rows per buffer row), or one interleaved plane.
        for (int cy = 0; cy < height / 2; ++cy) {
            for (int cx = 0; cx < width / 2; ++cx) {
                double r = 0, g = 0, b = 0;
                for (int dy = 0; dy < 2; ++dy) {
                    for (int dx = 0; dx < 2; ++dx) {
                        final int at = ((2 * cy + dy) * width + 2 * cx + dx) * 3;
                        b += (bgr[at] & 0xFF) / 4.0;
                        g += (bgr[at + 1] & 0xFF) / 4.0;
                        r += (bgr[at + 2] & 0xFF) / 4.0;
                    }
                }
                final byte u = clamp(-0.148 * r - 0.291 * g + 0.439 * b + 128);
                final byte v = clamp(0.439 * r - 0.368 * g - 0.071 * b + 128);
                switch (format) {
                    case "I420":
                    case "YV12": {
                        final int index = cy * (width / 2) + cx;  // in a plane of quarter size
                        final int first = planarOffset(height, rowStep, width, index, 0);
                        final int second = planarOffset(height, rowStep, width, index, 1);
                        buffer[first] = format.equals("I420") ? u : v;
                        buffer[second] = format.equals("I420") ? v : u;
                        break;
                    }
                    case "NV12":
                    case "NV21": {
                        final int at = (height + cy) * rowStep + 2 * cx;
                        buffer[at] = format.equals("NV12") ? u : v;
                        buffer[at + 1] = format.equals("NV12") ? v : u;
                        break;
                    }
                    default:
                        throw new IllegalArgumentException(format);
                }
            }
        }
        return buffer;
    }

    // A planar chroma sample: plane 0 or 1 after the Y rows, each plane height / 4 buffer rows of
    // two half-width rows (OpenCV's reading of a planar 4:2:0 matrix with a row step).
    private static int planarOffset(int height, int rowStep, int width, int index, int plane) {
        final int half = width / 2;
        final int planeRow = index / half;            // half-width row within the plane
        final int column = index % half;
        final int bufferRow = height + plane * (height / 4) + planeRow / 2;
        return bufferRow * rowStep + (planeRow % 2) * half + column;
    }

    private static byte clamp(double value) {
        return (byte) Math.max(0, Math.min(255, (int) Math.round(value)));
    }

    /** The share of the bytes of two pictures of one size that differ by at most {@code tolerance}. */
    public static double shareWithin(byte[] a, byte[] b, int tolerance) {
        if (a.length != b.length) return 0;
        int close = 0;
        for (int i = 0; i < a.length; ++i) {
            if (Math.abs((a[i] & 0xFF) - (b[i] & 0xFF)) <= tolerance) ++close;
        }
        return (double) close / a.length;
    }
}
