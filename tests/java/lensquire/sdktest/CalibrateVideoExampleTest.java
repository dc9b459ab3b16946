package lensquire.sdktest;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.util.Arrays;
import org.junit.jupiter.api.Test;

/** The Java example calibrates the camera that rendered the video it is given. */
class CalibrateVideoExampleTest {
    @Test
    void calibratesARenderedVideo() throws Exception {
        final String output = Probe.run("CalibrateVideo",
                CalibrationFromJavaTest.fixtures().resolve("calibration.avi").toString());
        assertTrue(output.contains("status: {"), output);
        assertTrue(output.contains("\"ii\": 200"), "a status reply of a ready calibrator was printed:\n" + output);
        assertTrue(output.contains("snapshot stored"), output);
        assertTrue(output.contains("\"c\": \"success\""), output);

        final String result = output.substring(output.lastIndexOf("RMS error: "));
        final double[] truth = Arrays.stream(Files.readString(CalibrationFromJavaTest.fixtures().resolve("camera.txt"))
                .trim().split("\\s+")).mapToDouble(Double::parseDouble).toArray();
        final double[] k = CalibrationFromJavaTest.matrix(result, "cameraMatrix");
        assertEquals(truth[0], k[0], 0.01 * truth[0], "fx");
        assertEquals(truth[1], k[4], 0.01 * truth[1], "fy");
        assertEquals(truth[2], k[2], 3.0, "cx");
        assertEquals(truth[3], k[5], 3.0, "cy");
        assertEquals(14, CalibrationFromJavaTest.matrix(result, "distCoefs").length, "the rational model");
    }
}
