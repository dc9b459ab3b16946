package lensquire.sdktest;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/** Starts a Java program in a VM of its own with this VM's class path and system properties. */
public final class Probe {
    private static final long LIMIT_SECONDS = 120;

    private Probe() {}

    /** The standard output of {@code mainClass} run with {@code args}; fails unless it ends with 0 in time. */
    public static String run(Class<?> mainClass, String... args) throws IOException, InterruptedException {
        return run(mainClass.getName(), args);
    }

    /** As above, for a main class named {@code mainClass} on the class path. */
    public static String run(String mainClass, String... args) throws IOException, InterruptedException {
        return runOn(System.getProperty("java.class.path"), mainClass, args);
    }

    /** As above, on the class path {@code classPath} in place of this VM's. */
    public static String runOn(String classPath, String mainClass, String... args)
            throws IOException, InterruptedException {
        final List<String> command = new ArrayList<>();
        command.add(ProcessHandle.current().info().command().orElse("java"));
        command.add("-cp");
        command.add(classPath);
        for (String name : new String[] {"java.library.path", "lensquire.library.path", "lensquire.fixtures"}) {
            final String value = System.getProperty(name);
            if (value != null) command.add("-D" + name + "=" + value);
        }
        command.add(mainClass);
        for (String arg : args) command.add(arg);
        final Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        final ByteArrayOutputStream output = new ByteArrayOutputStream();
        final Thread reader = new Thread(() -> copy(process.getInputStream(), output));
        reader.start();
        if (!process.waitFor(LIMIT_SECONDS, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            throw new AssertionError(mainClass + " did not end within " + LIMIT_SECONDS + " s");
        }
        reader.join(TimeUnit.SECONDS.toMillis(LIMIT_SECONDS));
        final String text = output.toString(StandardCharsets.UTF_8);
        if (process.exitValue() != 0) {
            throw new AssertionError(mainClass + " ended with " + process.exitValue() + ":\n" + text);
        }
        return text;
    }

    private static void copy(InputStream in, ByteArrayOutputStream out) {
        try {
            in.transferTo(out);
        } catch (IOException e) {
            // the process went away; what was read is kept
        }
    }
}
