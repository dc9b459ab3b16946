import com.vestrano.harrowpine.sdk.CalibrationResult;
import com.vestrano.harrowpine.sdk.CalibrationStatus;
import com.vestrano.harrowpine.sdk.Calibrator;
import com.vestrano.harrowpine.sdk.Mode;
import com.vestrano.harrowpine.sdk.Model;
import java.time.Duration;
import java.util.concurrent.TimeoutException;

/**
 * Calibrates a camera from a video of the 4 x 11 circle grid with the SDK's {@link Calibrator}:
 *
 * <pre>
 * java -Djava.library.path=build/lib -cp build/lib/lensquire-sdk-5.1.0.jar:build/java/lensquire-examples.jar \
 *     CalibrateVideo video.avi [width height]
 * </pre>
 *
 * The calibrator reads the video on its own thread and hands every processed frame to the
 * listener, which prints the status whenever its state or snapshot count changes and takes a
 * snapshot every few frames. When the video has ended, the solve runs and its result is printed.
 */
public final class CalibrateVideo {
    private static final int SNAPSHOT_EVERY = 3;   // frames
    private static final long IDLE_END_MS = 3000;  // no frame for this long: the video has ended
    private static final long READ_LIMIT_MS = 300_000;

    private static volatile long lastFrameAt = System.currentTimeMillis();

    private CalibrateVideo() {}

    public static void main(String[] args) throws InterruptedException {
        if (args.length != 1 && args.length != 3) {
            System.err.println("usage: CalibrateVideo VIDEO [WIDTH HEIGHT]");
            System.exit(2);
        }
        final int width = args.length == 3 ? Integer.parseInt(args[1]) : 640;
        final int height = args.length == 3 ? Integer.parseInt(args[2]) : 480;
        System.out.println("Lensquire " + Calibrator.version());
        // The library's lines go to the app's own log; here, standard error.
        Calibrator.setLogHandler(line -> System.err.println("lensquire: " + line));

        try (Calibrator calibrator = new Calibrator(width, height, 0.02f, Mode.MONOCULAR)) {
            final int[] frames = {0};
            final String[] shown = {""};
            // Called on the calibrator's reader thread, once for every frame of the video.
            calibrator.setListener((jpeg, status, frameTag) -> {
                lastFrameAt = System.currentTimeMillis();
                final String summary = status.state() + ", " + status.snapshots() + " snapshots";
                if (!summary.equals(shown[0])) {
                    System.out.println("status: " + summary + ": " + status.message());
                    shown[0] = summary;
                }
                if (++frames[0] % SNAPSHOT_EVERY == 0 && calibrator.takeSnapshot()) {
                    System.out.println("frame " + frames[0] + ": snapshot stored");
                }
            });

            calibrator.openVideo(args[0]);
            final long readUntil = System.currentTimeMillis() + READ_LIMIT_MS;
            while (System.currentTimeMillis() - lastFrameAt < IDLE_END_MS && System.currentTimeMillis() < readUntil) {
                Thread.sleep(100);
            }
            calibrator.closeSource();

            final CalibrationStatus status = calibrator.status();
            System.out.println("snapshots: " + status.snapshots());
            calibrator.calibrate(Model.RATIONAL);
            final CalibrationResult result = calibrator.awaitResult(Duration.ofMinutes(5));
            System.out.println("result: " + result);
            System.out.println(result.json());
        } catch (IllegalStateException | IllegalArgumentException | TimeoutException error) {
            // the video did not open, too few snapshots, a solve without result or one too slow
            System.err.println("The calibration did not complete: " + error.getMessage());
            System.exit(1);
        } catch (RuntimeException error) {
            System.err.println("The calibration did not complete: " + error.getMessage());
            System.exit(1);
        }
    }
}
