package com.vestrano.harrowpine.sdk;

import java.util.function.Consumer;

/**
 * The native methods the {@link Calibrator} layer needs beside the bridge of {@link Calibration}:
 * grabber drop counts, the solves that have ended, the tag of the frame a listener call belongs to,
 * and the log handler.
 */
final class NativeExtras {
    static {
        try {
            // The bridge class loads the native library.
            Class.forName(Calibration.class.getName(), true, NativeExtras.class.getClassLoader());
        } catch (ClassNotFoundException error) {
            throw new ExceptionInInitializerError(error);
        }
    }

    private NativeExtras() {}

    /** Pushed frames the calibrator's grabbers dropped since its creation; -1 for an unknown id. */
    static native long nDroppedFrames(int id);

    /** Solves on threads of their own that have ended; -1 for an unknown id. */
    static native long nEndedSolves(int id);

    /** The error of the last failed solve; empty when none failed. */
    static native String nLastSolveError(int id);

    /** True when the last detection repeats a stored snapshot, centre for centre within 0.05 px. */
    static native boolean nDetectionRepeatsSnapshot(int id);

    /** The tag of the pushed frame whose listener call runs on this thread; -1 otherwise. */
    static native int nDeliveredFrameTag();

    /** Whether the identifier names a calibrator of the library; logs nothing. */
    static native boolean nIsRegistered(int id);

    /** Destroys every calibrator while the VM still runs (its shutdown hook); no listener is called after. */
    static native void nRetireAllForVmExit();

    /** Starts the grabber for raw frames with its thread named threadName. */
    static native void nOpenNamedFrameGrabber(int id, String threadName);

    /** Routes the library's log lines to the handler; null restores standard output. */
    static native void nSetLogHandler(Consumer<String> handler);
}
