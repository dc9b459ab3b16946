package com.vestrano.harrowpine.sdk;

import java.nio.ByteBuffer;

/**
 * Where the rows of a raw frame lie in its buffer: the row stride of packed R, G, B rows, or the
 * offset and row stride of each plane of a YUV 4:2:0 frame, as camera buffers come (padded rows,
 * the last row of a plane possibly unpadded, planes anywhere in a larger buffer). Immutable.
 *
 * <p>A frame pushed with a layout is copied into the tight layout before it reaches the library;
 * a buffer too short for its layout is refused with its numbers.
 */
public final class FrameLayout {
    /** Rows and planes one after another, each row exactly as long as its pixels take. */
    public static final FrameLayout TIGHT = new FrameLayout(0, 0, -1, 0, -1, 0);

    private final int lumaOffset;
    private final int lumaStride;      // 0: tight
    private final int chromaOffset;    // -1: right after the luma plane
    private final int chromaStride;    // 0: as the format takes it from the luma stride
    private final int secondOffset;    // -1: right after the first chroma plane; semi-planar: unused
    private final int kind;            // 0 rows, 1 semi-planar, 2 planar

    private FrameLayout(int lumaOffset, int lumaStride, int chromaOffset, int chromaStride, int secondOffset,
            int kind) {
        this.lumaOffset = lumaOffset;
        this.lumaStride = lumaStride;
        this.chromaOffset = chromaOffset;
        this.chromaStride = chromaStride;
        this.secondOffset = secondOffset;
        this.kind = kind;
    }

    /**
     * Rows of {@code rowStride} bytes from the buffer's start: packed R, G, B rows, or the planes of
     * a YUV frame one after another, the chroma rows of I420 and YV12 half as far apart.
     *
     * @param rowStride bytes from one row's start to the next; at least the row's own bytes
     * @return the layout
     * @throws IllegalArgumentException for a stride that is not positive
     */
    public static FrameLayout rows(int rowStride) {
        if (rowStride <= 0) throw new IllegalArgumentException("The row stride " + rowStride + " is not positive.");
        return new FrameLayout(0, rowStride, -1, 0, -1, 0);
    }

    /**
     * The two planes of NV21 or NV12: luma, then the interleaved chroma plane.
     *
     * @param lumaOffset where the luma plane starts
     * @param lumaStride bytes between its rows
     * @param chromaOffset where the chroma plane starts
     * @param chromaStride bytes between its rows
     * @return the layout
     * @throws IllegalArgumentException for a negative offset or a stride that is not positive
     */
    public static FrameLayout semiPlanar(int lumaOffset, int lumaStride, int chromaOffset, int chromaStride) {
        check(lumaOffset, lumaStride);
        check(chromaOffset, chromaStride);
        return new FrameLayout(lumaOffset, lumaStride, chromaOffset, chromaStride, -1, 1);
    }

    /**
     * The three planes of I420 (luma, U, V) or YV12 (luma, V, U), the chroma planes in the format's
     * order.
     *
     * @param lumaOffset where the luma plane starts
     * @param lumaStride bytes between its rows
     * @param firstChromaOffset where the format's first chroma plane starts
     * @param secondChromaOffset where its second chroma plane starts
     * @param chromaStride bytes between the rows of either chroma plane
     * @return the layout
     * @throws IllegalArgumentException for a negative offset or a stride that is not positive
     */
    public static FrameLayout planar(int lumaOffset, int lumaStride, int firstChromaOffset, int secondChromaOffset,
            int chromaStride) {
        check(lumaOffset, lumaStride);
        check(firstChromaOffset, chromaStride);
        check(secondChromaOffset, chromaStride);
        return new FrameLayout(lumaOffset, lumaStride, firstChromaOffset, chromaStride, secondChromaOffset, 2);
    }

    private static void check(int offset, int stride) {
        if (offset < 0) throw new IllegalArgumentException("The plane offset " + offset + " is negative.");
        if (stride <= 0) throw new IllegalArgumentException("The row stride " + stride + " is not positive.");
    }

    // One plane: where it starts, its row stride, its rows and the bytes of each.
    private static final class Plane {
        final long offset;
        final long stride;
        final int rows;
        final int rowBytes;

        Plane(long offset, long stride, int rows, int rowBytes) {
            this.offset = offset;
            this.stride = stride;
            this.rows = rows;
            this.rowBytes = rowBytes;
        }

        long end() {
            return offset + stride * (rows - 1) + rowBytes;
        }
    }

    // The planes of a frame in this layout, in the order of the tight layout.
    private Plane[] planes(int width, int height, FrameFormat format) {
        if (!format.isYuv()) {
            if (kind != 0) throw new IllegalArgumentException("A plane layout is for the YUV formats, not " + format + ".");
            final int rowBytes = 3 * width;
            return new Plane[] {new Plane(0, lumaStride == 0 ? rowBytes : lumaStride, height, rowBytes)};
        }
        final boolean semi = format == FrameFormat.NV21 || format == FrameFormat.NV12;
        if ((kind == 1 && !semi) || (kind == 2 && semi)) {
            throw new IllegalArgumentException("The " + (kind == 1 ? "semi-planar" : "planar") + " layout does not fit "
                    + format + ".");
        }
        final long luma = lumaStride == 0 ? width : lumaStride;
        final Plane y = new Plane(lumaOffset, luma, height, width);
        if (semi) {
            final long offset = chromaOffset < 0 ? y.offset + luma * height : chromaOffset;
            return new Plane[] {y, new Plane(offset, chromaStride == 0 ? luma : chromaStride, height / 2, width)};
        }
        final long chroma = chromaStride == 0 ? (lumaStride == 0 ? width / 2 : luma / 2) : chromaStride;
        final long first = chromaOffset < 0 ? y.offset + luma * height : chromaOffset;
        final long second = secondOffset < 0 ? first + chroma * (height / 2) : secondOffset;
        return new Plane[] {y, new Plane(first, chroma, height / 2, width / 2),
            new Plane(second, chroma, height / 2, width / 2)};
    }

    /**
     * The frame copied into the tight layout (B and R swapped for {@link FrameFormat#BGR}); the
     * buffer's bytes from {@code start} to {@code limit} hold it. Refuses a layout that does not
     * fit, with the numbers.
     */
    byte[] pack(byte[] array, ByteBuffer buffer, int start, int limit, int width, int height, FrameFormat format) {
        final Plane[] planes = planes(width, height, format);
        final long length = limit - start;
        for (Plane plane : planes) {
            if (plane.stride < plane.rowBytes) {
                throw new IllegalArgumentException("A row stride of " + plane.stride + " bytes is shorter than the "
                        + plane.rowBytes + " bytes of a row of " + format + " " + width + " x " + height + ".");
            }
            if (plane.end() > length) {
                throw new IllegalArgumentException("A buffer of " + length + " bytes is too short for " + format + " "
                        + width + " x " + height + " with a row stride of " + plane.stride + " from offset "
                        + plane.offset + ": it needs " + plane.end() + " bytes.");
            }
        }
        final byte[] tight = new byte[(int) format.minimumLength(width, height)];
        int at = 0;
        final ByteBuffer source = buffer == null ? null : buffer.duplicate();
        for (Plane plane : planes) {
            for (int row = 0; row < plane.rows; ++row) {
                final int from = (int) (start + plane.offset + plane.stride * row);
                if (array != null) {
                    System.arraycopy(array, from, tight, at, plane.rowBytes);
                } else {
                    source.position(from);
                    source.get(tight, at, plane.rowBytes);
                }
                at += plane.rowBytes;
            }
        }
        if (format == FrameFormat.BGR) FrameFormat.swapRedBlue(tight);
        return tight;
    }
}
