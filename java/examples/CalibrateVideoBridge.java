import com.vestrano.harrowpine.sdk.Calibration;
import com.vestrano.harrowpine.sdk.JNICalibrationListener;

/**
 * Calibrates a camera from a video of the 4 x 11 circle grid, through the bare bridge of static native methods (see CalibrateVideo for the Calibrator):
 *
 * <pre>
 * java -Djava.library.path=build/lib -cp build/lib/lensquire-sdk-5.1.0.jar:build/java/lensquire-examples.jar \
 *     CalibrateVideoBridge video.avi [width height]
 * </pre>
 *
 * The calibrator reads the video on its own thread and hands every processed frame to the
 * listener, which prints the status reply whenever it changes and takes a snapshot every few
 * frames where the target was found. When the video has ended, the solve runs and the result
 * document is printed.
 */
public final class CalibrateVideoBridge {
    private static final int SNAPSHOT_EVERY = 3;    // frames
    private static final long IDLE_END_MS = 3000;   // no frame for this long: the video has ended
    private static final long READ_LIMIT_MS = 300_000;
    private static final long SOLVE_LIMIT_MS = 300_000;

    /** Prints each new status reply; stores a snapshot every few frames with the target found. */
    private static final class Listener implements JNICalibrationListener {
        private final int id;
        private int frames;
        private String lastStatus = "";
        private volatile long lastFrameAt = System.currentTimeMillis();

        Listener(int id) { this.id = id; }

        @Override
        public void onFrame(byte[] frame, String status) {
            lastFrameAt = System.currentTimeMillis();
            if (!status.equals(lastStatus)) {
                System.out.println("status: " + status);
                lastStatus = status;
            }
            if (++frames % SNAPSHOT_EVERY == 0 && Calibration.nIsDetected(id)) {
                System.out.println("frame " + frames + ": " + (Calibration.nAddPicture(id) ? "snapshot stored" : "no snapshot"));
            }
        }
    }

    public static void main(String[] args) throws InterruptedException {
        if (args.length != 1 && args.length != 3) {
            System.err.println("usage: CalibrateVideoBridge VIDEO [WIDTH HEIGHT]");
            System.exit(2);
        }
        final int width = args.length == 3 ? Integer.parseInt(args[1]) : 640;
        final int height = args.length == 3 ? Integer.parseInt(args[2]) : 480;
        Calibration.nSetLogLevel(Calibration.LOG_ERROR);
        final int id = Calibration.nNewCalibrator(4, 11, 0.02f, Calibration.MONOCULAR, width, height);
        final Listener listener = new Listener(id);
        Calibration.nRegisterCalibrationListener(id, listener, false, 0, 0);
        try {
            if (!Calibration.nOpenFFmpegContent(id, args[0])) {
                System.err.println("Cannot open " + args[0]);
                System.exit(1);
            }
            final long readUntil = System.currentTimeMillis() + READ_LIMIT_MS;
            while (System.currentTimeMillis() - listener.lastFrameAt < IDLE_END_MS && System.currentTimeMillis() < readUntil) {
                Thread.sleep(100);
            }
            Calibration.nCloseFFmpegContent(id);
            System.out.println("snapshots: " + Calibration.nGetPictureCount(id));

            if (Calibration.nGetStatus(id) != Calibration.STATUS_READY) {
                System.err.println("Not enough snapshots to calibrate: " + Calibration.nGetStatusOxa(id));
                System.exit(1);
            }
            System.out.println("calibrate: " + Calibration.nCalibrateOxa(id, Calibration.MODEL_RATIONAL));
            // The solve runs on its own thread: PROGRESS while it runs, then COMPLETED, or READY
            // again when it failed.
            final long solveUntil = System.currentTimeMillis() + SOLVE_LIMIT_MS;
            boolean started = false;
            int status = Calibration.nGetStatus(id);
            while (status != Calibration.STATUS_COMPLETED && !(started && status == Calibration.STATUS_READY)
                    && System.currentTimeMillis() < solveUntil) {
                Thread.sleep(100);
                status = Calibration.nGetStatus(id);
                started |= status == Calibration.STATUS_PROGRESS;
            }
            if (status != Calibration.STATUS_COMPLETED) {
                System.err.println("The calibration did not complete: " + Calibration.nGetStatusOxa(id));
                System.exit(1);
            }
            System.out.println("RMS error: " + Calibration.nGetError(id));
            System.out.println(Calibration.nGetCalibrationJSON(id, false, ""));
        } finally {
            Calibration.nDeleteCalibrator(id);
        }
    }
}
