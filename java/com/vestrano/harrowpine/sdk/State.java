package com.vestrano.harrowpine.sdk;

/** The state of a {@link Calibrator}, as its status reports it. */
public enum State {
    /** Fewer than five snapshots: no solve may start. */
    NOT_READY(Calibration.STATUS_NOT_READY),
    /** Five snapshots or more: a solve may start. */
    READY(Calibration.STATUS_READY),
    /** A solve runs; snapshots and resets are refused meanwhile. */
    CALIBRATING(Calibration.STATUS_PROGRESS),
    /** The last solve has completed; its result is available. */
    COMPLETED(Calibration.STATUS_COMPLETED);

    private final int code;

    State(int code) {
        this.code = code;
    }

    /** The library's status code of this state: 100, 200, 400 or 300. */
    int code() {
        return code;
    }

    /** The state of a status code; IllegalArgumentException for a code that is none of the four. */
    static State of(int code) {
        for (State state : values()) {
            if (state.code == code) return state;
        }
        throw new IllegalArgumentException("Unknown status code " + code + ".");
    }
}
