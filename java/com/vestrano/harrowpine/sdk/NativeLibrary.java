package com.vestrano.harrowpine.sdk;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;

/**
 * Loads libCalibration.so: the file named by the library path property, else the installed one
 * from java.library.path, else the copy the SDK jar carries for linux-x86_64. That copy is read
 * from the jar this class came from (not from whatever the class path offers under its name),
 * checked against the SHA-256 digest packed beside it, written into a new directory only the user
 * may enter, loaded, and deleted again.
 */
final class NativeLibrary {
    static final String PLATFORM = "linux-x86_64";
    static final String ENTRY = "com/vestrano/harrowpine/sdk/native/" + PLATFORM + "/libCalibration.so";

    private NativeLibrary() {}

    static void load(String property) {
        final String path = System.getProperty(property);
        if (path != null && !path.isEmpty()) {
            try {
                System.load(path);
            } catch (UnsatisfiedLinkError error) {
                throw clear("from " + path + " (" + property + ")", error);
            }
            return;
        }
        try {
            System.loadLibrary("Calibration");
        } catch (UnsatisfiedLinkError notInstalled) {
            try {
                loadFromJar();
            } catch (IOException | UnsatisfiedLinkError | SecurityException | UnsupportedOperationException error) {
                final UnsatisfiedLinkError failed = clear("libCalibration.so from java.library.path ("
                        + System.getProperty("java.library.path") + ") or from the SDK jar (" + error.getMessage()
                        + "); set -Djava.library.path=DIR or -D" + property + "=FILE", notInstalled);
                failed.addSuppressed(error);
                throw failed;
            }
        }
    }

    private static UnsatisfiedLinkError clear(String where, UnsatisfiedLinkError cause) {
        final UnsatisfiedLinkError error =
                new UnsatisfiedLinkError("Cannot load the calibration library " + where + ": " + cause.getMessage());
        error.initCause(cause);
        return error;
    }

    private static void loadFromJar() throws IOException {
        final String os = System.getProperty("os.name", "");
        final String arch = System.getProperty("os.arch", "");
        if (!os.equals("Linux") || !(arch.equals("amd64") || arch.equals("x86_64"))) {
            throw new IOException("the jar carries the library for " + PLATFORM + " only, not " + os + " " + arch);
        }
        final File jar;
        try {
            jar = new File(NativeLibrary.class.getProtectionDomain().getCodeSource().getLocation().toURI());
        } catch (URISyntaxException | NullPointerException error) {
            throw new IOException("the SDK's own jar is not known", error);
        }
        if (!jar.isFile()) throw new IOException("the SDK's classes are not in a jar: " + jar);
        final Path directory = Files.createTempDirectory("lensquire-",
                PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
        final Path library = directory.resolve("libCalibration.so");
        try (JarFile archive = new JarFile(jar)) {
            final JarEntry entry = archive.getJarEntry(ENTRY);
            final JarEntry digestEntry = archive.getJarEntry(ENTRY + ".sha256");
            if (entry == null || digestEntry == null) throw new IOException(jar + " carries no " + ENTRY);
            final String expected;
            try (InputStream in = archive.getInputStream(digestEntry)) {
                expected = new String(readAll(in), StandardCharsets.US_ASCII).trim().split("\\s+")[0];
            }
            Files.createFile(library, PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
            try (InputStream in = archive.getInputStream(entry);
                    OutputStream out = Files.newOutputStream(library, StandardOpenOption.WRITE)) {
                final byte[] chunk = new byte[1 << 16];
                for (int n; (n = in.read(chunk)) > 0;) out.write(chunk, 0, n);
            }
            final String written = sha256(library);
            if (!written.equalsIgnoreCase(expected)) {
                throw new IOException("the library copied from " + jar + " has the digest " + written + ", not " + expected);
            }
            System.load(library.toString());
        } finally {
            // Loaded, the library stays mapped without its file.
            Files.deleteIfExists(library);
            Files.deleteIfExists(directory);
        }
    }

    private static byte[] readAll(InputStream in) throws IOException {
        final java.io.ByteArrayOutputStream bytes = new java.io.ByteArrayOutputStream();
        final byte[] chunk = new byte[4096];
        for (int n; (n = in.read(chunk)) > 0;) bytes.write(chunk, 0, n);
        return bytes.toByteArray();
    }

    private static String sha256(Path file) throws IOException {
        final MessageDigest digest;
        try {
            digest = MessageDigest.getInstance("SHA-256");
        } catch (NoSuchAlgorithmException error) {
            throw new IOException("no SHA-256", error);
        }
        try (InputStream in = Files.newInputStream(file)) {
            final byte[] chunk = new byte[1 << 16];
            for (int n; (n = in.read(chunk)) > 0;) digest.update(chunk, 0, n);
        }
        final StringBuilder hex = new StringBuilder();
        for (byte b : digest.digest()) hex.append(String.format("%02x", b & 0xFF));
        return hex.toString();
    }
}
