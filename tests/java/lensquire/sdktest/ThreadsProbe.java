package lensquire.sdktest;

import com.vestrano.harrowpine.sdk.Calibration;
import com.vestrano.harrowpine.sdk.JNICalibrationListener;
import java.lang.ref.WeakReference;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * An app's use of the library's own threads, each scenario in a VM of its own started by the
 * {@code java} launcher (see {@link AppThreadsTest}). Every wait is bounded; a scenario that cannot
 * go on prints what it waited for and ends with 3.
 *
 * <pre>
 * ThreadsProbe close-on-reader VIDEO      onFrame on the reader closes the video
 * ThreadsProbe delete-on-reader VIDEO     onFrame on the reader deletes its calibrator
 * ThreadsProbe preview-while-closing VIDEO  onFrame closes the preview while main closes the video
 * ThreadsProbe delete-on-grabber          onFrame on the RGB grabber thread deletes its calibrator
 * ThreadsProbe exit HOW WHAT VIDEO        HOW: system-exit or return; WHAT: listener or everything
 * </pre>
 */
public final class ThreadsProbe {
    private static final long LIMIT_SECONDS = 60;

    private ThreadsProbe() {}

    public static void main(String[] args) throws Exception {
        Calibration.nSetLogLevel(Calibration.LOG_ERROR);
        switch (args[0]) {
            case "close-on-reader": closeOnReader(args[1]); break;
            case "delete-on-reader": deleteOnReader(args[1]); break;
            case "preview-while-closing": previewWhileClosing(args[1]); break;
            case "delete-on-grabber": deleteOnGrabber(); break;
            case "delete-on-base64-grabber": deleteOnBase64Grabber(); break;
            case "close-with-listener": closeWithListener(args[1]); break;
            case "exit": exit(args[1], args[2], args[3]); break;
            default: throw new IllegalArgumentException(args[0]);
        }
        System.out.flush();
    }

    private static int newCalibrator() {
        return Calibration.nNewCalibrator(4, 11, 0.02f, Calibration.MONOCULAR, 640, 480);
    }

    private static void await(CountDownLatch latch, String what) throws InterruptedException {
        if (!latch.await(LIMIT_SECONDS, TimeUnit.SECONDS)) {
            System.out.println("waited in vain for " + what);
            System.out.flush();
            Runtime.getRuntime().halt(3);
        }
    }

    // The listener is referenced by the calibrator only: once it is destroyed, the VM may collect it.
    private static void awaitCollected(WeakReference<JNICalibrationListener> listener) throws InterruptedException {
        final long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(LIMIT_SECONDS);
        while (listener.get() != null && System.nanoTime() < end) {
            System.gc();
            Thread.sleep(20);
        }
        System.out.println(listener.get() == null ? "listener released" : "listener still held");
    }

    private static void closeOnReader(String video) throws Exception {
        final int id = newCalibrator();
        final CountDownLatch closed = new CountDownLatch(1);
        final AtomicBoolean first = new AtomicBoolean(true);
        final AtomicInteger afterClose = new AtomicInteger();
        Calibration.nRegisterCalibrationListener(id, (frame, status) -> {
            if (!first.getAndSet(false)) {
                afterClose.incrementAndGet();
                return;
            }
            Calibration.nCloseFFmpegContent(id);
            System.out.println("closed on " + Thread.currentThread().getName());
            closed.countDown();
        }, false, 0, 0);
        if (!Calibration.nOpenFFmpegContent(id, video)) throw new AssertionError("cannot open " + video);
        await(closed, "the close on the reader");
        System.out.println("deleted " + Calibration.nDeleteCalibrator(id) + ", frames after the close "
                + afterClose.get());
    }

    private static WeakReference<JNICalibrationListener> registerDeleting(int id, CountDownLatch deleted) {
        final AtomicBoolean first = new AtomicBoolean(true);
        final JNICalibrationListener listener = (frame, status) -> {
            if (!first.getAndSet(false)) return;
            final boolean done = Calibration.nDeleteCalibrator(id);
            System.out.println("deleted " + done + " on " + Thread.currentThread().getName() + ", status now "
                    + Calibration.nGetStatus(id));
            deleted.countDown();
        };
        Calibration.nRegisterCalibrationListener(id, listener, false, 0, 0);
        return new WeakReference<>(listener);
    }

    private static void deleteOnReader(String video) throws Exception {
        final int id = newCalibrator();
        final CountDownLatch deleted = new CountDownLatch(1);
        final WeakReference<JNICalibrationListener> listener = registerDeleting(id, deleted);
        if (!Calibration.nOpenFFmpegContent(id, video)) throw new AssertionError("cannot open " + video);
        await(deleted, "the deletion on the reader");
        awaitCollected(listener);
    }

    private static void deleteOnGrabber() throws Exception {
        final int id = newCalibrator();
        final CountDownLatch deleted = new CountDownLatch(1);
        final WeakReference<JNICalibrationListener> listener = registerDeleting(id, deleted);
        Calibration.nOpenRGBFrameGrabber(id);
        final byte[] frame = Frames.toRgb(Frames.gradient(640, 480));
        for (int tag = 0; deleted.getCount() > 0 && tag < 1000; ++tag) {
            Calibration.nNextFrame(id, frame, 640, 480, Calibration.FORMAT_RGB, tag);
            deleted.await(20, TimeUnit.MILLISECONDS);
        }
        await(deleted, "the deletion on the grabber");
        awaitCollected(listener);
    }

    private static void deleteOnBase64Grabber() throws Exception {
        final int id = newCalibrator();
        final CountDownLatch deleted = new CountDownLatch(1);
        final WeakReference<JNICalibrationListener> listener = registerDeleting(id, deleted);
        Calibration.nOpenJpegB64FrameGrabber(id);
        final java.awt.image.BufferedImage image =
                new java.awt.image.BufferedImage(640, 480, java.awt.image.BufferedImage.TYPE_3BYTE_BGR);
        final java.io.ByteArrayOutputStream jpeg = new java.io.ByteArrayOutputStream();
        javax.imageio.ImageIO.write(image, "jpg", jpeg);
        final String text = java.util.Base64.getEncoder().encodeToString(jpeg.toByteArray());
        for (int tag = 0; deleted.getCount() > 0 && tag < 1000; ++tag) {
            Calibration.nNextFrameJpegB64(id, text, tag);
            deleted.await(20, TimeUnit.MILLISECONDS);
        }
        await(deleted, "the deletion on the Base64 grabber");
        awaitCollected(listener);
    }

    // The layer's close of a calibrator whose reader delivers to a listener, with the lines logged.
    private static void closeWithListener(String video) throws Exception {
        com.vestrano.harrowpine.sdk.Calibrator.setLogHandler(line -> System.out.println("handled " + line));
        final CountDownLatch read = new CountDownLatch(3);
        final com.vestrano.harrowpine.sdk.Calibrator calibrator =
                new com.vestrano.harrowpine.sdk.Calibrator(640, 480, 0.02f, com.vestrano.harrowpine.sdk.Mode.MONOCULAR);
        calibrator.setListener((jpeg, status, tag) -> read.countDown(), true, 160, 120);
        calibrator.openVideo(video);
        await(read, "frames of the reader");
        calibrator.close();
        System.out.println("closed");
    }

    private static void previewWhileClosing(String video) throws Exception {
        final int id = newCalibrator();
        final CountDownLatch framing = new CountDownLatch(1);
        Calibration.nRegisterCalibrationListener(id, (frame, status) -> {
            Calibration.nClosePreview(id);
            framing.countDown();
        }, false, 0, 0);
        if (!Calibration.nOpenFFmpegContent(id, video)) throw new AssertionError("cannot open " + video);
        await(framing, "a frame");
        Calibration.nCloseFFmpegContent(id);
        System.out.println("closed on main");
        Calibration.nDeleteCalibrator(id);
    }

    private static void exit(String how, String what, String video) throws Exception {
        com.vestrano.harrowpine.sdk.Calibrator.setLogHandler(line -> System.out.println("handled " + line));
        final int id = newCalibrator();
        final CountDownLatch read = new CountDownLatch(1);
        Calibration.nRegisterCalibrationListener(id, (frame, status) -> {
            final String thread = Thread.currentThread().getName();
            if (thread.equals("Lensquire frame reader") || thread.equals("RGB frame grabber")) read.countDown();
        }, true, 160, 120);
        if (what.equals("grabber")) {
            Calibration.nOpenRGBFrameGrabber(id);
            for (int tag = 0; read.getCount() > 0 && tag < 1000; ++tag) {
                Calibration.nNextFrame(id, Frames.toRgb(Frames.gradient(640, 480)), 640, 480, Calibration.FORMAT_RGB,
                        tag);
                read.await(20, TimeUnit.MILLISECONDS);
            }
        }
        if (what.equals("video")) {
            if (!Calibration.nOpenFFmpegContent(id, video)) throw new AssertionError("cannot open " + video);
            await(read, "a frame of the reader");
        }
        if (what.equals("everything")) {
            if (!Calibration.nOpenFFmpegContent(id, video)) throw new AssertionError("cannot open " + video);
            Calibration.nOpenRGBFrameGrabber(id);
            Calibration.nOpenJpegB64FrameGrabber(id);
            Calibration.nNextFrame(id, Frames.toRgb(Frames.gradient(640, 480)), 640, 480, Calibration.FORMAT_RGB, 1);
            final int solving = newCalibrator();
            for (int pose = 0; pose < 5; ++pose) {
                final byte[] bgr = Frames.readPng(
                        CalibrationFromJavaTest.fixtures().resolve(String.format("pose_%02d.png", pose)).toString());
                Calibration.nNextFrame(solving, Frames.toRgb(bgr), 640, 480, Calibration.FORMAT_RGB, pose);
                Calibration.nAddPicture(solving);
            }
            Calibration.nCalibrateOxa(solving, Calibration.MODEL_RATIONAL);
            await(read, "a frame of the reader");
        }
        System.out.println("leaving");
        System.out.flush();
        if (how.equals("system-exit")) System.exit(0);
    }
}
