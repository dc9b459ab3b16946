package lensquire.sdktest;

import com.vestrano.harrowpine.sdk.Calibration;
import com.vestrano.harrowpine.sdk.JNICalibrationListener;

/**
 * Runs one bridge scenario in a Java VM of its own, for the tests that read the library's log
 * lines (the library writes them to this process's standard output) or need a fresh registry.
 *
 * <pre>
 * BridgeProbe ids                                    creates two calibrators, prints "ids A B"
 * BridgeProbe frame FORMAT LENGTH WIDTH HEIGHT       pushes a zero buffer, prints "delivered N"
 * </pre>
 */
public final class BridgeProbe {
    private BridgeProbe() {}

    public static void main(String[] args) {
        switch (args[0]) {
            case "ids": {
                final int first = Calibration.nNewCalibrator(4, 11, 0.02f, Calibration.MONOCULAR, 640, 480);
                final int second = Calibration.nNewCalibrator(4, 11, 0.02f, Calibration.MONOCULAR, 640, 480);
                System.out.println("ids " + first + " " + second);
                break;
            }
            case "frame": {
                final int id = Calibration.nNewCalibrator(4, 11, 0.02f, Calibration.MONOCULAR, 640, 480);
                final int[] delivered = {0};
                final JNICalibrationListener listener = (frame, status) -> ++delivered[0];
                Calibration.nRegisterCalibrationListener(id, listener, false, 0, 0);
                Calibration.nSetLogLevel(Calibration.LOG_TRACE);
                Calibration.nNextFrame(id, new byte[Integer.parseInt(args[2])], Integer.parseInt(args[3]),
                        Integer.parseInt(args[4]), args[1], 7);
                Calibration.nSetLogLevel(Calibration.LOG_ERROR);
                System.out.println("delivered " + delivered[0]);
                Calibration.nDeleteCalibrator(id);
                break;
            }
            default:
                throw new IllegalArgumentException(args[0]);
        }
        System.out.flush();
    }
}
