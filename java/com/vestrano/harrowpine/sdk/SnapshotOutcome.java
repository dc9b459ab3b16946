package com.vestrano.harrowpine.sdk;

/** What {@link Calibrator#addSnapshot()} did with the last detection. */
public enum SnapshotOutcome {
    /** The detection was stored as a snapshot. */
    RECORDED,
    /** The last frame showed no target (in both views, for a stereo pair): nothing was stored. */
    NO_TARGET,
    /**
     * The detection repeats a stored snapshot (every circle centre within 0.05 px of that one's, as
     * a sheet held still gives): it was not stored, for a repeated view adds nothing to a solve but
     * weight on one pose.
     */
    REPEATED_VIEW
}
