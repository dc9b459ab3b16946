package com.vestrano.harrowpine.sdk;

import java.util.Map;
import java.util.Optional;

/**
 * The status of a {@link Calibrator} at one moment: its state, the snapshot count, the library's
 * text for a person, the result once completed and the frames its grabbers dropped. Immutable.
 */
public final class CalibrationStatus {
    private final State state;
    private final int snapshots;
    private final String message;
    private final String resultJson;
    private final long framesDropped;
    private CalibrationResult result;

    private CalibrationStatus(State state, int snapshots, String message, String resultJson, long framesDropped) {
        this.state = state;
        this.snapshots = snapshots;
        this.message = message;
        this.resultJson = resultJson;
        this.framesDropped = framesDropped;
    }

    /** The status of a status reply ("ii" the status, "ni" the count, "it" the text, "cj" the result). */
    static CalibrationStatus parse(String reply, long framesDropped) {
        final Map<String, Object> members = Json.parseObject(reply);
        if (!"success".equals(members.get("c"))) {
            throw new IllegalStateException(String.valueOf(members.get("it")));
        }
        final Object code = members.get("ii");
        final Object count = members.get("ni");
        if (!(code instanceof Double) || !(count instanceof Double)) {
            throw new IllegalArgumentException("Not a status reply: " + reply);
        }
        final Object text = members.get("it");
        final Object result = members.get("cj");
        return new CalibrationStatus(State.of(((Double) code).intValue()), ((Double) count).intValue(),
                text instanceof String ? (String) text : "",
                result instanceof String && !((String) result).isEmpty() ? (String) result : null, framesDropped);
    }

    /**
     * The state.
     *
     * @return the state
     */
    public State state() {
        return state;
    }

    /**
     * The snapshots stored.
     *
     * @return the count
     */
    public int snapshots() {
        return snapshots;
    }

    /**
     * The library's text for a person, as "Calibration in progress.".
     *
     * @return the text
     */
    public String message() {
        return message;
    }

    /**
     * The result of the completed solve.
     *
     * @return the result in state {@link State#COMPLETED}; empty otherwise
     */
    public synchronized Optional<CalibrationResult> result() {
        if (resultJson == null) return Optional.empty();
        if (result == null) result = CalibrationResult.parse(resultJson);
        return Optional.of(result);
    }

    /**
     * The pushed frames the calibrator's grabbers dropped since its creation: refused while a frame
     * of their kind was processed, or replaced in the grabber's one slot by a newer frame.
     *
     * @return the count
     */
    public long framesDropped() {
        return framesDropped;
    }

    /**
     * A text for logs.
     *
     * @return the state, the snapshot count and the message
     */
    @Override
    public String toString() {
        return state + " (" + snapshots + " snapshots, " + framesDropped + " frames dropped): " + message;
    }
}
