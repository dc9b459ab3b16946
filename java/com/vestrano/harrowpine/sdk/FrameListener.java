package com.vestrano.harrowpine.sdk;

/**
 * Receives every frame a {@link Calibrator} has processed. See the section on threads of
 * {@link Calibrator} for the thread it is called on and what it may do there.
 */
@FunctionalInterface
public interface FrameListener {
    /**
     * Receives one processed frame.
     *
     * @param jpeg the frame as a JPEG file of quality 70, overlay included, when the listener was
     *     set to receive frames; otherwise an empty array
     * @param status the calibrator's status after this frame
     * @param frameTag the tag the frame was pushed with; -1 for a frame of a camera, video or
     *     pipeline
     */
    void onFrame(byte[] jpeg, CalibrationStatus status, int frameTag);
}
