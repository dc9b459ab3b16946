package com.vestrano.harrowpine.sdk;

/**
 * A failure of the library reported by {@link Calibrator}: a solve that ended without a result, a
 * frame source that did not open.
 */
public class CalibrationException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    /**
     * An exception with the library's message.
     *
     * @param message what failed, in the library's words where it gave any
     */
    public CalibrationException(String message) {
        super(message);
    }
}
