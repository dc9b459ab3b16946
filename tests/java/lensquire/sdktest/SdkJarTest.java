package lensquire.sdktest;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.DataInputStream;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.jar.Attributes;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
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
}
