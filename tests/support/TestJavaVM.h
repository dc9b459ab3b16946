#pragma once

#include <jni.h>

// The one Java VM of a test program (JNI allows one per process), started in-process on first use
// with the SDK's Java types and the tests' Java listener on its class path.
namespace testsupport {

// The VM; the thread that first asks starts it and stays attached.
JavaVM* javaVM();

// The JNI environment of the calling thread. A thread not yet attached is attached until it ends.
JNIEnv* jniEnv();

// True when a Java exception is pending on this thread; it is printed and cleared.
bool javaExceptionPending();

}  // namespace testsupport
