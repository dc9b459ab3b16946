package com.vestrano.harrowpine.sdk;

/**
 * Receives every frame a calibrator has processed.
 *
 * <p>Called on the thread that processed the frame: the calibrator's reader or grabber thread, or
 * the thread that pushed the frame (see the section on threads of {@link Calibration}). It may call
 * any method of {@link Calibration} there, a close or the deletion of its own calibrator included.
 * An exception thrown here is logged by the library and cleared; the next frame is delivered as
 * usual.
 */
public interface JNICalibrationListener {
    /**
     * Receives one processed frame.
     *
     * @param frame the processed frame as a JPEG file of quality 70, overlay included, when the
     *     listener was registered to receive frames; otherwise one byte holding 0
     * @param status the calibrator's status reply, a JSON object text
     */
    void onFrame(byte[] frame, String status);
}
