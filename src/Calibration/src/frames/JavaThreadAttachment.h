#pragma once

#include <jni.h>

// A thread of the library (reader, grabber) attached to the registered Java VM for its whole life,
// so the listener can be called from it. It is attached as a daemon thread: the VM does not wait
// for it to end, so a Java main that returns ends the VM whatever the library's threads do. Without a VM, or when
// attaching fails, env() is null.
class JavaThreadAttachment {
public:
    JavaThreadAttachment(JavaVM* vm, char const* threadName);  // vm may be null
    ~JavaThreadAttachment();                                   // detaches from the VM attached to
    JavaThreadAttachment(JavaThreadAttachment const&) = delete;
    JavaThreadAttachment& operator=(JavaThreadAttachment const&) = delete;

    JNIEnv* env() const { return environment; }

private:
    JavaVM* vm = nullptr;  // the VM this thread is attached to, null when not attached
    JNIEnv* environment = nullptr;
};
