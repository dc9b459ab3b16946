package lensquire.sdktest;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.OutputStream;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.jar.Attributes;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import java.util.jar.JarOutputStream;
import java.util.concurrent.TimeUnit;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.util.HexFormat;
import com.vestrano.harrowpine.sdk.Calibrator;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.api.Test;

/** The SDK's jar, its sources and Javadoc jars and its POM, as a Gradle or Maven build takes them. */
class SdkJarTest {
    static final String VERSION = "5.1.0";

    static Path jar() {
        return Path.of(System.getProperty("lensquire.sdk.jar"));
    }

    static List<String> entries(Path file) throws Exception {
        final List<String> names = new ArrayList<>();
        try (JarFile jar = new JarFile(file.toFile())) {
            for (JarEntry entry : Collections.list(jar.entries())) names.add(entry.getName());
        }
        return names;
    }

    @Test
    void theManifestNamesTheModuleAndVersion() throws Exception {
        assertEquals("lensquire-sdk-" + VERSION + ".jar", jar().getFileName().toString());
        try (JarFile jar = new JarFile(jar().toFile())) {
            final Attributes main = jar.getManifest().getMainAttributes();
            assertEquals("com.vestrano.harrowpine.sdk", main.getValue("Automatic-Module-Name"));
            assertEquals("Lensquire SDK", main.getValue("Implementation-Title"));
            assertEquals(VERSION, main.getValue("Implementation-Version"));
            assertEquals("ALL-UNNAMED", main.getValue("Enable-Native-Access"));
        }
    }

    /** Version 52 (Java 8) for every class, the layer's and the bridge's. */
    @Test
    void everyClassFileIsOfVersion52() throws Exception {
        int classes = 0;
        try (JarFile jar = new JarFile(jar().toFile())) {
            for (JarEntry entry : Collections.list(jar.entries())) {
                if (!entry.getName().endsWith(".class")) continue;
                try (InputStream in = jar.getInputStream(entry); DataInputStream data = new DataInputStream(in)) {
                    assertEquals(0xCAFEBABE, data.readInt(), entry.getName());
                    data.readUnsignedShort();  // minor
                    assertEquals(52, data.readUnsignedShort(), entry.getName());
                }
                ++classes;
            }
        }
        final List<String> names = entries(jar());
        for (String type : new String[] {"Calibration", "Calibrator", "CalibrationStatus", "CalibrationResult",
                "FrameListener", "Mode", "Model", "FrameFormat", "State", "NativeExtras"}) {
            assertTrue(names.contains("com/vestrano/harrowpine/sdk/" + type + ".class"), type);
        }
        assertTrue(classes >= 10, classes + " classes");
    }

    @Test
    void sourcesJavadocAndPomBesideTheJar() throws Exception {
        final Path dir = jar().getParent();
        final List<String> sources = entries(dir.resolve("lensquire-sdk-" + VERSION + "-sources.jar"));
        assertTrue(sources.contains("com/vestrano/harrowpine/sdk/Calibrator.java"), sources.toString());
        assertTrue(sources.contains("com/vestrano/harrowpine/sdk/Calibration.java"), sources.toString());
        final List<String> javadoc = entries(dir.resolve("lensquire-sdk-" + VERSION + "-javadoc.jar"));
        assertTrue(javadoc.contains("com/vestrano/harrowpine/sdk/Calibrator.html"), javadoc.toString());
        assertTrue(javadoc.contains("com/vestrano/harrowpine/sdk/package-summary.html"), javadoc.toString());
        final String pom = Files.readString(dir.resolve("lensquire-sdk-" + VERSION + ".pom"));
        assertTrue(pom.contains("<groupId>com.vestrano.harrowpine</groupId>"), pom);
        assertTrue(pom.contains("<artifactId>lensquire-sdk</artifactId>"), pom);
        assertTrue(pom.contains("<version>" + VERSION + "</version>"), pom);
        assertNotNull(javadoc);
    }

    static final String NATIVE = "com/vestrano/harrowpine/sdk/native/linux-x86_64/libCalibration.so";

    /** Run in a VM of its own: the library's version once loaded. */
    public static final class LoadProbe {
        public static void main(String[] args) {
            System.out.println("loaded " + Calibrator.version());
        }
    }

    /** The output and exit code of LoadProbe on the SDK jar {@code sdk}, with no library installed. */
    static String[] runWithoutInstalledLibrary(Path sdk, Path tmp) throws Exception {
        final String probe = Path.of(LoadProbe.class.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
        final Process process = new ProcessBuilder(ProcessHandle.current().info().command().orElse("java"),
                "-Djava.library.path=" + tmp.resolve("no-such-dir"), "-Djava.io.tmpdir=" + tmp,
                "-cp", sdk + java.io.File.pathSeparator + probe, LoadProbe.class.getName())
                .redirectErrorStream(true).start();
        final ByteArrayOutputStream output = new ByteArrayOutputStream();
        process.getInputStream().transferTo(output);
        assertTrue(process.waitFor(120, TimeUnit.SECONDS), "the probe ends");
        return new String[] {output.toString(StandardCharsets.UTF_8), String.valueOf(process.exitValue())};
    }

    /** The jar carries the built library with its digest; a VM without an installed one loads it from there and leaves no file. */
    @Test
    void theJarCarriesAndLoadsTheNativeLibrary(@TempDir Path tmp) throws Exception {
        final byte[] carried;
        final String digest;
        try (JarFile jar = new JarFile(jar().toFile())) {
            carried = jar.getInputStream(jar.getJarEntry(NATIVE)).readAllBytes();
            digest = new String(jar.getInputStream(jar.getJarEntry(NATIVE + ".sha256")).readAllBytes(), StandardCharsets.US_ASCII).trim();
        }
        final Path built = Path.of(System.getProperty("java.library.path"), "libCalibration.so");
        assertTrue(java.util.Arrays.equals(Files.readAllBytes(built), carried), "the built library");
        assertEquals(HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(carried)), digest);

        final String[] run = runWithoutInstalledLibrary(jar(), tmp);
        assertEquals("0", run[1], run[0]);
        assertTrue(run[0].contains("loaded " + VERSION), run[0]);
        try (java.util.stream.Stream<Path> left = Files.list(tmp)) {
            assertEquals(0, left.count(), "no extracted file is left behind");
        }
    }

    /** A copy whose library does not match the jar's digest is not loaded. */
    @Test
    void aCarriedLibraryThatFailsItsDigestIsNotLoaded(@TempDir Path tmp) throws Exception {
        final Path altered = tmp.resolve("lensquire-sdk-altered.jar");
        try (JarFile jar = new JarFile(jar().toFile());
                OutputStream file = Files.newOutputStream(altered);
                JarOutputStream out = new JarOutputStream(file)) {
            for (JarEntry entry : Collections.list(jar.entries())) {
                byte[] bytes = jar.getInputStream(entry).readAllBytes();
                if (entry.getName().equals(NATIVE + ".sha256")) bytes = ("0".repeat(64) + "\n").getBytes(StandardCharsets.US_ASCII);
                out.putNextEntry(new JarEntry(entry.getName()));
                out.write(bytes);
                out.closeEntry();
            }
        }
        final Path work = Files.createDirectory(tmp.resolve("work"));
        final String[] run = runWithoutInstalledLibrary(altered, work);
        assertTrue(!run[1].equals("0"), run[0]);
        assertTrue(run[0].contains("has the digest"), run[0]);
        try (java.util.stream.Stream<Path> left = Files.list(work)) {
            assertEquals(0, left.count(), "no extracted file is left behind");
        }
    }
}
