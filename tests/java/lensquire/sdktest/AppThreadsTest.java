package lensquire.sdktest;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * The library's own threads as an app meets them: each scenario of {@link ThreadsProbe} runs in a VM
 * started by the {@code java} launcher with the SDK jar on the class path and the library path, as an
 * app starts, in a scratch working directory where a crash would leave its hs_err file.
 */
class AppThreadsTest {
    // A hang shows as the full wait of an exit (60 s) or for ever; an app that ends does so in a
    // few seconds.
    private static final long LIMIT_SECONDS = 20;

    @TempDir
    Path workingDirectory;

    private static String video() {
        return CalibrationFromJavaTest.fixtures().resolve("calibration.avi").toString();
    }

    private record Run(int exitCode, String output) {}

    private Run run(String... args) throws IOException, InterruptedException {
        final List<String> command = new ArrayList<>();
        command.add(ProcessHandle.current().info().command().orElse("java"));
        command.add("-Xcheck:jni");
        command.add("-cp");
        command.add(System.getProperty("java.class.path"));
        for (String name : new String[] {"java.library.path", "lensquire.library.path", "lensquire.fixtures"}) {
            final String value = System.getProperty(name);
            if (value != null) command.add("-D" + name + "=" + value);
        }
        command.add(ThreadsProbe.class.getName());
        for (String arg : args) command.add(arg);
        final Process process = new ProcessBuilder(command).directory(workingDirectory.toFile())
                .redirectErrorStream(true).start();
        final ByteArrayOutputStream output = new ByteArrayOutputStream();
        final Thread reader = new Thread(() -> {
            try {
                process.getInputStream().transferTo(output);
            } catch (IOException e) {
                // the process went away; what was read is kept
            }
        });
        reader.start();
        final boolean ended = process.waitFor(LIMIT_SECONDS, TimeUnit.SECONDS);
        if (!ended) process.destroyForcibly().waitFor(LIMIT_SECONDS, TimeUnit.SECONDS);
        reader.join(TimeUnit.SECONDS.toMillis(LIMIT_SECONDS));
        final String text = output.toString(StandardCharsets.UTF_8);
        assertTrue(ended, String.join(" ", args) + " did not end within " + LIMIT_SECONDS + " s:\n" + text);
        try (Stream<Path> files = Files.list(workingDirectory)) {
            assertTrue(files.noneMatch(file -> file.getFileName().toString().startsWith("hs_err")),
                    "the VM crashed:\n" + text);
        }
        return new Run(process.exitValue(), text);
    }

    @Test
    void listenerOnTheReaderClosesTheSource() throws Exception {
        final Run run = run("close-on-reader", video());
        assertEquals(0, run.exitCode(), run.output());
        assertTrue(run.output().contains("closed on Lensquire frame reader\n"), run.output());
        assertTrue(run.output().contains("deleted true, frames after the close 0\n"), run.output());
    }

    @Test
    void listenerOnTheReaderDeletesItsCalibrator() throws Exception {
        final Run run = run("delete-on-reader", video());
        assertEquals(0, run.exitCode(), run.output());
        assertTrue(run.output().contains("deleted true on Lensquire frame reader, status now -1\n"), run.output());
        assertTrue(run.output().contains("listener released\n"), run.output());
    }

    @Test
    void listenerOnAGrabberDeletesItsCalibrator() throws Exception {
        final Run run = run("delete-on-grabber");
        assertEquals(0, run.exitCode(), run.output());
        assertTrue(run.output().contains("deleted true on RGB frame grabber, status now -1\n"), run.output());
        assertTrue(run.output().contains("listener released\n"), run.output());
    }

    // The grabber's thread is one of the calibrator's own: the deletion is left to the library's.
    @Test
    void listenerOnTheBase64GrabberDeletesItsCalibrator() throws Exception {
        final Run run = run("delete-on-base64-grabber");
        assertEquals(0, run.exitCode(), run.output());
        assertTrue(run.output().contains("deleted true on Base64 JPEG grabber, status now -1\n"), run.output());
        assertTrue(run.output().contains("listener released\n"), run.output());
    }

    @Test
    void aCloseWhileTheReaderDeliversLogsNoError() throws Exception {
        final Run run = run("close-with-listener", video());
        assertEquals(0, run.exitCode(), run.output());
        assertTrue(run.output().contains("closed\n"), run.output());
        assertFalse(run.output().contains("ERROR"), run.output());
    }

    @Test
    void listenerClosesThePreviewWhileMainClosesTheSource() throws Exception {
        final Run run = run("preview-while-closing", video());
        assertEquals(0, run.exitCode(), run.output());
        assertTrue(run.output().contains("closed on main\n"), run.output());
    }

    @ParameterizedTest(name = "{0} with {1}")
    @CsvSource({"system-exit, listener", "system-exit, everything", "return, listener", "return, everything",
            "system-exit, video", "return, video", "system-exit, grabber", "return, grabber"})
    void appEndsWithTheLibrarysThreadsRunning(String how, String what) throws Exception {
        final Run run = run("exit", how, what, video());
        assertEquals(0, run.exitCode(), run.output());
        assertTrue(run.output().contains("leaving\n"), run.output());
        // No wait ran out at the exit (its line would say so), and nothing went past the handler.
        assertFalse(run.output().contains("ERROR"), run.output());
    }
}
