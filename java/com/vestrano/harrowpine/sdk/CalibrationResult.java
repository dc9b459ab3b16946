package com.vestrano.harrowpine.sdk;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;

/**
 * The result of a completed solve, read from the library's result document: the camera matrix,
 * the distortion coefficients, the RMS reprojection error and the working frame size; for a stereo
 * pair also the second camera and the pose of the second camera relative to the first. Immutable;
 * the arrays returned are copies.
 */
public final class CalibrationResult {
    private final String json;
    private final boolean stereo;
    private final double rms;
    private final int imageWidth;
    private final int imageHeight;
    private final double[] cameraMatrix;
    private final double[] distortion;
    private final double[] cameraMatrix2;
    private final double[] distortion2;
    private final double[] rotation;
    private final double[] translation;

    private CalibrationResult(String json, Map<String, Object> document) {
        this.json = json;
        this.stereo = number(document, "sensor") == Calibration.STEREO;
        this.rms = number(document, "error");
        this.imageWidth = (int) number(document, "imgWidth");
        this.imageHeight = (int) number(document, "imgHeight");
        this.cameraMatrix = matrix(document, "cameraMatrix", 9);
        this.distortion = matrix(document, "distCoefs", -1);
        this.cameraMatrix2 = stereo ? matrix(document, "cameraMatrix2", 9) : null;
        this.distortion2 = stereo ? matrix(document, "distCoefs2", -1) : null;
        this.rotation = stereo ? matrix(document, "R", 9) : null;
        this.translation = stereo ? matrix(document, "T", 3) : null;
    }

    /**
     * Reads a result document's text, as {@link #json()} gives it or {@link #save(Path)} writes it.
     *
     * @param json the document's text
     * @return the result
     * @throws IllegalArgumentException for a null text, a text that is not JSON or a document that
     *     lacks an entry of a result
     */
    public static CalibrationResult parse(String json) {
        if (json == null) throw new IllegalArgumentException("The result text is null.");
        return new CalibrationResult(json, Json.parseObject(json));
    }

    /**
     * Reads a result file, as {@link #save(Path)} writes it, so that saved results can be given to
     * {@link Calibrator#calibrateStereo}.
     *
     * @param file the file, as {@code camera.json}
     * @return the result
     * @throws IOException when the file cannot be read, naming it
     * @throws IllegalArgumentException when the file holds no result document, naming it
     */
    public static CalibrationResult load(Path file) throws IOException {
        if (file == null) throw new IllegalArgumentException("The result file is null.");
        final String text;
        try {
            text = new String(Files.readAllBytes(file), StandardCharsets.UTF_8);
        } catch (NoSuchFileException missing) {
            throw new NoSuchFileException(file.toString(), null, "No result file " + file + ".");
        } catch (IOException error) {
            throw new IOException("Cannot read the result file " + file + ": " + error.getMessage(), error);
        }
        try {
            return parse(text);
        } catch (IllegalArgumentException error) {
            throw new IllegalArgumentException("The file " + file + " holds no result: " + error.getMessage(), error);
        }
    }

    private static double number(Map<String, Object> document, String key) {
        final Object value = document.get(key);
        if (!(value instanceof Double)) throw new IllegalArgumentException("No number \"" + key + "\" in the result.");
        return (Double) value;
    }

    private static double[] matrix(Map<String, Object> document, String key, int size) {
        final Object entry = document.get(key);
        final Object data = entry instanceof Map ? ((Map<?, ?>) entry).get("data") : null;
        if (!(data instanceof List)) throw new IllegalArgumentException("No matrix \"" + key + "\" in the result.");
        final List<?> items = (List<?>) data;
        if (size >= 0 && items.size() != size) {
            throw new IllegalArgumentException("The matrix \"" + key + "\" holds " + items.size() + " values, not " + size + ".");
        }
        final double[] values = new double[items.size()];
        for (int i = 0; i < values.length; ++i) {
            if (!(items.get(i) instanceof Double)) throw new IllegalArgumentException("A value of \"" + key + "\" is not a number.");
            values[i] = (Double) items.get(i);
        }
        return values;
    }

    private double[] stereoOnly(double[] values, String what) {
        if (!stereo) throw new IllegalStateException("A single camera's result has no " + what + ".");
        return values.clone();
    }

    /**
     * The camera matrix of the (first) camera, row-major: fx, 0, cx, 0, fy, cy, 0, 0, 1.
     *
     * @return nine values
     */
    public double[] cameraMatrix() {
        return cameraMatrix.clone();
    }

    /**
     * The distortion coefficients of the (first) camera, in the model's order.
     *
     * @return 5, 8, 12 or 14 values, as the model has
     */
    public double[] distortion() {
        return distortion.clone();
    }

    /**
     * The RMS reprojection error of the solve.
     *
     * @return the error in pixels
     */
    public double rms() {
        return rms;
    }

    /**
     * The width of the working frame the result belongs to.
     *
     * @return the width in pixels
     */
    public int imageWidth() {
        return imageWidth;
    }

    /**
     * The height of the working frame the result belongs to.
     *
     * @return the height in pixels
     */
    public int imageHeight() {
        return imageHeight;
    }

    /**
     * Tells whether this is the result of a stereo pair.
     *
     * @return true for a pair
     */
    public boolean isStereo() {
        return stereo;
    }

    /**
     * The camera matrix of the second camera of a pair, row-major.
     *
     * @return nine values
     * @throws IllegalStateException for a single camera's result
     */
    public double[] secondCameraMatrix() {
        return stereoOnly(cameraMatrix2, "second camera");
    }

    /**
     * The distortion coefficients of the second camera of a pair.
     *
     * @return the coefficients
     * @throws IllegalStateException for a single camera's result
     */
    public double[] secondDistortion() {
        return stereoOnly(distortion2, "second camera");
    }

    /**
     * The rotation of the second camera relative to the first, row-major.
     *
     * @return nine values
     * @throws IllegalStateException for a single camera's result
     */
    public double[] rotation() {
        return stereoOnly(rotation, "rotation");
    }

    /**
     * The translation of the second camera relative to the first, in metres.
     *
     * @return three values
     * @throws IllegalStateException for a single camera's result
     */
    public double[] translation() {
        return stereoOnly(translation, "translation");
    }

    /**
     * The distance between the two cameras of a pair: the length of {@link #translation()}.
     *
     * @return the baseline in metres
     * @throws IllegalStateException for a single camera's result
     */
    public double baseline() {
        final double[] t = translation();
        return Math.sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    }

    /**
     * The result document as the library wrote it.
     *
     * @return the JSON text
     */
    public String json() {
        return json;
    }

    /**
     * Writes the result document to a file, replacing one that exists.
     *
     * @param file the file to write, as {@code camera.json}
     * @throws IOException when it cannot be written
     */
    public void save(Path file) throws IOException {
        Files.write(file, json.getBytes(StandardCharsets.UTF_8));
    }

    /**
     * A text for logs.
     *
     * @return the focal lengths, the principal point and the error
     */
    @Override
    public String toString() {
        return String.format("fx %.3f fy %.3f cx %.3f cy %.3f, rms %.4f px", cameraMatrix[0], cameraMatrix[4],
                cameraMatrix[2], cameraMatrix[5], rms);
    }
}
