#pragma once

#include <jni.h>

#include <string>
#include <vector>

// The tests' Java listener (lensquire.test.RecordingListener) seen from C++: a new instance in the
// test Java VM that records every onFrame call, can hold calls at a gate and can throw. Its methods
// may be called from any thread; each attaches to the VM as needed.
namespace testsupport {

class RecordingListener {
public:
    RecordingListener();
    ~RecordingListener();
    RecordingListener(RecordingListener const&) = delete;
    RecordingListener& operator=(RecordingListener const&) = delete;

    jobject object() const { return listener; }  // a global reference, valid on every thread

    // What the calls brought, in order.
    int count() const;
    std::vector<unsigned char> frame(int index) const;
    std::string status(int index) const;
    std::string thread(int index) const;  // the Java name of the calling thread

    // Waits until `calls` calls have been recorded, at most timeoutMs; false when the time ran out.
    bool awaitCount(int calls, long timeoutMs = 30000) const;
    // Calls from now on wait after recording until the gate opens (at most a minute each).
    void closeGate() const;
    void openGate() const;
    // The next `calls` calls throw an IllegalStateException after recording.
    void throwFromNext(int calls) const;

private:
    jmethodID method(char const* name, char const* signature) const;

    jclass type = nullptr;       // global reference
    jobject listener = nullptr;  // global reference
};

}  // namespace testsupport
