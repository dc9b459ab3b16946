package lensquire.test;

import com.vestrano.harrowpine.sdk.JNICalibrationListener;

import java.util.concurrent.atomic.AtomicLong;

/** A listener that only counts its calls and the bytes it got, for the benchmarks. */
public class CountingListener implements JNICalibrationListener {
    private final AtomicLong calls = new AtomicLong();
    private final AtomicLong bytes = new AtomicLong();

    @Override
    public void onFrame(byte[] frame, String status) {
        calls.incrementAndGet();
        bytes.addAndGet(frame.length + status.length());
    }

    public long calls() { return calls.get(); }
}
