package lensquire.test;

import com.vestrano.harrowpine.sdk.JNICalibrationListener;

import java.util.ArrayList;
import java.util.List;

/**
 * A listener for the tests: records every call, can hold calls at a gate until the test opens
 * it, and can throw from a number of calls. Every wait is bounded.
 */
public class RecordingListener implements JNICalibrationListener {
    private static final long GATE_LIMIT_MS = 60_000;

    private final List<byte[]> frames = new ArrayList<>();
    private final List<String> statuses = new ArrayList<>();
    private final List<String> threads = new ArrayList<>();
    private boolean gateClosed;
    private int throwsLeft;

    @Override
    public synchronized void onFrame(byte[] frame, String status) {
        frames.add(frame.clone());
        statuses.add(status);
        threads.add(Thread.currentThread().getName());
        notifyAll();
        final long deadline = System.currentTimeMillis() + GATE_LIMIT_MS;
        while (gateClosed && System.currentTimeMillis() < deadline) {
            waitAtMost(deadline - System.currentTimeMillis());
        }
        if (throwsLeft > 0) {
            --throwsLeft;
            throw new IllegalStateException("listener failure on call " + frames.size());
        }
    }

    public synchronized int count() { return frames.size(); }
    public synchronized byte[] frame(int index) { return frames.get(index); }
    public synchronized String status(int index) { return statuses.get(index); }
    public synchronized String thread(int index) { return threads.get(index); }

    /** Waits until at least {@code count} calls have been recorded; false when the time ran out. */
    public synchronized boolean awaitCount(int count, long timeoutMs) {
        final long deadline = System.currentTimeMillis() + timeoutMs;
        while (frames.size() < count && System.currentTimeMillis() < deadline) {
            waitAtMost(deadline - System.currentTimeMillis());
        }
        return frames.size() >= count;
    }

    /** Calls from now on wait, after recording, until {@link #openGate} (at most a minute). */
    public synchronized void closeGate() { gateClosed = true; }

    public synchronized void openGate() {
        gateClosed = false;
        notifyAll();
    }

    /** The next {@code count} calls throw after recording. */
    public synchronized void throwFromNext(int count) { throwsLeft = count; }

    private void waitAtMost(long ms) {
        if (ms <= 0) return;
        try {
            wait(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
