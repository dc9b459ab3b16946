/**
 * Camera calibration from Java: {@link com.vestrano.harrowpine.sdk.Calibrator} over the native
 * library {@code libCalibration.so}, which detects the 4 x 11 asymmetric circle grid in the frames
 * it is given, stores snapshots and solves for the camera.
 *
 * <p>The native library is loaded from {@code java.library.path} (or the file named by the system
 * property {@value com.vestrano.harrowpine.sdk.Calibration#LIBRARY_PATH_PROPERTY}), and when it is
 * not installed there, from the copy the jar carries for linux-x86_64. A calibration from the NV21
 * preview frames of a camera, with a listener that takes a snapshot whenever the target is seen
 * in a view not stored yet (while the sheet is held still, the snapshots after the first are
 * refused as repeats, so the loop waits until the sheet has been shown in five poses):
 *
 * <pre>{@code
 * try (Calibrator calibrator = new Calibrator(640, 480, 0.02f, Mode.MONOCULAR)) {
 *     calibrator.setListener((jpeg, status, frameTag) -> {
 *         if (status.state() == State.NOT_READY) calibrator.addSnapshot();  // REPEATED_VIEW when held still
 *     });
 *     for (int tag = 0; calibrator.status().state() == State.NOT_READY; ++tag) {
 *         calibrator.pushFrame(camera.nextNv21(), 640, 480, FrameFormat.NV21, tag);
 *     }
 *     calibrator.calibrate(Model.CLASSIC);
 *     CalibrationResult result = calibrator.awaitResult(Duration.ofMinutes(1));
 *     result.save(Paths.get("camera.json"));
 * }
 * }</pre>
 *
 * <p>{@link com.vestrano.harrowpine.sdk.Calibration} is the bridge below: the library's static
 * native methods, keyed by the calibrator's identifier.
 */
package com.vestrano.harrowpine.sdk;
