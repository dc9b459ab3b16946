package lensquire.sdktest;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import javax.tools.JavaCompiler;
import javax.tools.ToolProvider;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The Java examples calibrate the camera that rendered the video they are given. */
class CalibrateVideoExampleTest {
    static void assertTheRenderingCamera(String result, int coefficients) throws Exception {
        final double[] truth = Arrays.stream(Files.readString(CalibrationFromJavaTest.fixtures().resolve("camera.txt"))
                .trim().split("\\s+")).mapToDouble(Double::parseDouble).toArray();
        final double[] k = CalibrationFromJavaTest.matrix(result, "cameraMatrix");
        assertEquals(truth[0], k[0], 0.01 * truth[0], "fx");
        assertEquals(truth[1], k[4], 0.01 * truth[1], "fy");
        assertEquals(truth[2], k[2], 3.0, "cx");
        assertEquals(truth[3], k[5], 3.0, "cy");
        assertEquals(coefficients, CalibrationFromJavaTest.matrix(result, "distCoefs").length, "the rational model");
    }

    /** The Calibrator example, compiled here for Java 8 against the SDK jar alone, and run on it. */
    @Test
    void calibratorExampleCompiledAgainstTheJar(@TempDir Path classes) throws Exception {
        final String jar = System.getProperty("lensquire.sdk.jar");
        final Path source = Path.of(System.getProperty("lensquire.examples"), "CalibrateVideo.java");
        final JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
        assertEquals(0, javac.run(null, null, null, "--release", "8", "-Xlint:all", "-Werror", "-cp", jar, "-d",
                classes.toString(), source.toString()), "compiled against " + jar);
        final String output = Probe.runOn(jar + File.pathSeparator + classes, "CalibrateVideo",
                CalibrationFromJavaTest.fixtures().resolve("calibration.avi").toString());
        assertTrue(output.contains("Lensquire 5.1.0"), output);
        assertTrue(output.contains("status: NOT_READY, 0 snapshots: "), output);
        assertTrue(output.contains("status: READY, 5 snapshots: "), output);
        assertTrue(output.contains("snapshot stored"), output);
        assertFalse(output.contains("DEBUG : "), "the layer logs from INFO on:\n" + output);
        assertTheRenderingCamera(output.substring(output.lastIndexOf("result: ")), 14);
    }

    @Test
    void bridgeExampleCalibratesARenderedVideo() throws Exception {
        final String output = Probe.run("CalibrateVideoBridge",
                CalibrationFromJavaTest.fixtures().resolve("calibration.avi").toString());
        assertTrue(output.contains("status: {"), output);
        assertTrue(output.contains("\"ii\": 200"), "a status reply of a ready calibrator was printed:\n" + output);
        assertTrue(output.contains("snapshot stored"), output);
        assertTrue(output.contains("\"c\": \"success\""), output);
        assertTheRenderingCamera(output.substring(output.lastIndexOf("RMS error: ")), 14);
    }
}
