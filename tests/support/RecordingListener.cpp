/*
 * Drives a Java object through JNI: a call gets the current thread's environment, finds the Java
 * method by name and signature, invokes it and copies any result into C++ types. The constructor
 * makes the global references that the other methods use and the destructor releases. A missing
 * method or a Java exception ends the process with a message instead of reaching the caller.
 */
#include "RecordingListener.h"

#include "TestJavaVM.h"

#include <cstdio>
#include <cstdlib>

namespace testsupport {

namespace {

// Prints the pending Java exception, with its stack trace, before the message.
[[noreturn]] void fail(char const* what) {
    jniEnv()->ExceptionDescribe();
    std::fprintf(stderr, "RecordingListener: %s\n", what);
    std::abort();
}

// Belongs directly after a call into Java: while an exception is pending the result means nothing
// and most JNI functions may not be called.
void checkNoException(char const* what) {
    if (jniEnv()->ExceptionCheck()) fail(what);
}

std::string stringResult(jobject listener, jmethodID id, int index, char const* what) {
    JNIEnv* env = jniEnv();
    auto text = static_cast<jstring>(env->CallObjectMethod(listener, id, index));
    checkNoException(what);
    char const* characters = env->GetStringUTFChars(text, nullptr);
    std::string result(characters);
    env->ReleaseStringUTFChars(text, characters);
    // A native thread that does not return to Java keeps its local references until it detaches,
    // so they would pile up over many calls.
    env->DeleteLocalRef(text);
    return result;
}

}  // namespace

RecordingListener::RecordingListener() {
    JNIEnv* env = jniEnv();
    jclass local = env->FindClass("lensquire/test/RecordingListener");
    if (local == nullptr) fail("class lensquire/test/RecordingListener not found");
    // Local references hold only on the thread that made them; global ones let the other methods
    // run on any thread.
    type = static_cast<jclass>(env->NewGlobalRef(local));
    jobject instance = env->NewObject(local, env->GetMethodID(local, "<init>", "()V"));
    if (instance == nullptr) fail("constructor");
    listener = env->NewGlobalRef(instance);
    env->DeleteLocalRef(instance);
    env->DeleteLocalRef(local);
}

RecordingListener::~RecordingListener() {
    JNIEnv* env = jniEnv();
    env->DeleteGlobalRef(listener);
    env->DeleteGlobalRef(type);
}

// Signatures list the parameter types, then the result: "(I)[B" takes an int and returns a byte
// array. The id stays valid while the class is loaded, which the global reference `type` ensures.
jmethodID RecordingListener::method(char const* name, char const* signature) const {
    jmethodID id = jniEnv()->GetMethodID(type, name, signature);
    if (id == nullptr) fail(name);
    return id;
}

int RecordingListener::count() const {
    const jint calls = jniEnv()->CallIntMethod(listener, method("count", "()I"));
    checkNoException("count");
    return calls;
}

std::vector<unsigned char> RecordingListener::frame(int index) const {
    JNIEnv* env = jniEnv();
    auto array = static_cast<jbyteArray>(env->CallObjectMethod(listener, method("frame", "(I)[B"), index));
    checkNoException("frame");
    std::vector<unsigned char> bytes(static_cast<size_t>(env->GetArrayLength(array)));
    // Copies the bytes out, so the vector does not depend on the Java array and only the local
    // reference is left to release.
    env->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<jbyte*>(bytes.data()));
    env->DeleteLocalRef(array);
    return bytes;
}

std::string RecordingListener::status(int index) const {
    return stringResult(listener, method("status", "(I)Ljava/lang/String;"), index, "status");
}

std::string RecordingListener::thread(int index) const {
    return stringResult(listener, method("thread", "(I)Ljava/lang/String;"), index, "thread");
}

bool RecordingListener::awaitCount(int calls, long timeoutMs) const {
    // The cast matters because variadic arguments are not converted: J reads 64 bits, and a C++
    // long may have 32.
    const jboolean reached =
        jniEnv()->CallBooleanMethod(listener, method("awaitCount", "(IJ)Z"), calls, static_cast<jlong>(timeoutMs));
    checkNoException("awaitCount");
    return reached == JNI_TRUE;
}

void RecordingListener::closeGate() const {
    jniEnv()->CallVoidMethod(listener, method("closeGate", "()V"));
    checkNoException("closeGate");
}

void RecordingListener::openGate() const {
    jniEnv()->CallVoidMethod(listener, method("openGate", "()V"));
    checkNoException("openGate");
}

void RecordingListener::throwFromNext(int calls) const {
    jniEnv()->CallVoidMethod(listener, method("throwFromNext", "(I)V"), calls);
    checkNoException("throwFromNext");
}

}  // namespace testsupport
