package com.vestrano.harrowpine.sdk;

/** What a {@link Calibrator} calibrates. */
public enum Mode {
    /** A single camera. */
    MONOCULAR(Calibration.MONOCULAR),
    /** A stereo pair: two cameras, or one stream of two views side by side. */
    STEREO(Calibration.STEREO);

    private final int code;

    Mode(int code) {
        this.code = code;
    }

    /** The bridge's number for this mode. */
    int code() {
        return code;
    }
}
