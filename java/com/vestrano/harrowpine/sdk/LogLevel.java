package com.vestrano.harrowpine.sdk;

/** Which of the library's lines are logged; see {@link Calibrator#setLogLevel(LogLevel)}. */
public enum LogLevel {
    /** Nothing. */
    OFF(Calibration.LOG_OFF),
    /** Errors. */
    ERROR(Calibration.LOG_ERROR),
    /** Errors and warnings. */
    WARNING(Calibration.LOG_WARNING),
    /** Errors, warnings and information: the layer's level. */
    INFO(Calibration.LOG_INFO),
    /** Everything but trace lines. */
    DEBUG(Calibration.LOG_DEBUG),
    /** Everything. */
    TRACE(Calibration.LOG_TRACE);

    private final int code;

    LogLevel(int code) {
        this.code = code;
    }

    /** The bridge's number for this level. */
    int code() {
        return code;
    }
}
