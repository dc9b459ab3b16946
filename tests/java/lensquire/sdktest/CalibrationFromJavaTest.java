package lensquire.sdktest;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vestrano.harrowpine.sdk.Calibration;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import lensquire.test.RecordingListener;
import org.junit.jupiter.api.Test;

/** A whole single-camera calibration driven from Java with rendered frames pushed as NV21. */
class CalibrationFromJavaTest {
    private static final long SOLVE_LIMIT_MS = 180_000;

    static Path fixtures() {
        return Path.of(System.getProperty("lensquire.fixtures"));
    }

    /** The "data" numbers of the matrix entry {@code key} of a result text. */
    static double[] matrix(String result, String key) {
        final Matcher entry = Pattern.compile("\"" + key + "\"\\s*:\\s*\\{[^}]*?\"data\"\\s*:\\s*\\[([^\\]]*)\\]",
                Pattern.DOTALL).matcher(result);
        if (!entry.find()) throw new AssertionError("no " + key + " in " + result);
        final String[] numbers = entry.group(1).split(",");
        final double[] values = new double[numbers.length];
        for (int i = 0; i < numbers.length; ++i) values[i] = Double.parseDouble(numbers[i].trim());
        return values;
    }

    @Test
    void calibratesTheRenderingCamera(@org.junit.jupiter.api.io.TempDir Path scratch) throws Exception {
        Calibration.nSetLogLevel(Calibration.LOG_ERROR);
        final int id = Calibration.nNewCalibrator(4, 11, 0.02f, Calibration.MONOCULAR, 640, 480);
        try {
            final RecordingListener listener = new RecordingListener();
            Calibration.nRegisterCalibrationListener(id, listener, false, 0, 0);
            int stored = 0;
            for (int pose = 0; Files.exists(fixtures().resolve(String.format("pose_%02d.png", pose))); ++pose) {
                final byte[] bgr = Frames.readPng(fixtures().resolve(String.format("pose_%02d.png", pose)).toString());
                Calibration.nNextFrame(id, Frames.toYuv(bgr, 640, 480, "NV21", 640), 640, 480, "NV21", pose);
                assertTrue(Calibration.nIsDetected(id), "pose " + pose);
                final String reply = Calibration.nAddPictureOxa(id);
                assertTrue(reply.contains("\"it\": \"Snapshot recorded.\""), reply);
                ++stored;
            }
            assertTrue(stored >= 10, stored + " poses");
            assertEquals(stored, Calibration.nGetPictureCount(id));
            assertEquals(stored, listener.count());
            assertTrue(listener.status(stored - 1).contains("\"ii\": 200"), listener.status(stored - 1));

            final String started = Calibration.nCalibrateOxa(id, Calibration.MODEL_CLASSIC);
            assertTrue(started.contains("\"c\": \"success\""), started);
            final long deadline = System.currentTimeMillis() + SOLVE_LIMIT_MS;
            while (Calibration.nGetStatus(id) != Calibration.STATUS_COMPLETED && System.currentTimeMillis() < deadline) {
                Thread.sleep(20);
            }
            assertEquals(Calibration.STATUS_COMPLETED, Calibration.nGetStatus(id));
            final String status = Calibration.nGetStatusOxa(id);
            assertTrue(status.contains("\"cj\""), status);

            final String result = Calibration.nGetCalibrationJSON(id, false, "");
            // The result file in a folder named with a character beyond the Basic Multilingual Plane.
            final Path folder = Files.createDirectories(scratch.resolve("emoji\uD83D\uDE00"));
            assertEquals(result, Calibration.nGetCalibrationJSON(id, true, folder.resolve("result").toString()));
            assertTrue(Files.readString(folder.resolve("result.json")).contains("\"cameraMatrix\""));
            final double[] truth = java.util.Arrays.stream(Files.readString(fixtures().resolve("camera.txt")).trim()
                    .split("\\s+")).mapToDouble(Double::parseDouble).toArray();
            final double[] k = matrix(result, "cameraMatrix");
            assertEquals(9, k.length);
            assertEquals(truth[0], k[0], 0.01 * truth[0], "fx");
            assertEquals(truth[1], k[4], 0.01 * truth[1], "fy");
            assertEquals(truth[2], k[2], 3.0, "cx");
            assertEquals(truth[3], k[5], 3.0, "cy");
            assertTrue(Calibration.nGetError(id) > 0 && Calibration.nGetError(id) < 0.5f, "rms " + Calibration.nGetError(id));
        } finally {
            Calibration.nDeleteCalibrator(id);
        }
    }
}
