package com.vestrano.harrowpine.sdk;

/** The distortion model of a solve. */
public enum Model {
    /** Five coefficients: k1, k2, p1, p2, k3. */
    CLASSIC(Calibration.MODEL_CLASSIC),
    /** Fourteen coefficients, the last six zero: the rational model. */
    RATIONAL(Calibration.MODEL_RATIONAL),
    /** The rational model with thin prism and tilted sensor terms. */
    FULL(Calibration.MODEL_FULL);

    private final int code;

    Model(int code) {
        this.code = code;
    }

    /** The bridge's number for this model. */
    int code() {
        return code;
    }
}
