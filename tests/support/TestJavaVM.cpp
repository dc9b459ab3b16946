#include "TestJavaVM.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace testsupport {

namespace {

JavaVM* startVM() {
    std::string classPath = std::string("-Djava.class.path=") + LENSQUIRE_TEST_CLASSPATH;
    // -Xcheck:jni makes the VM check every JNI call of the library (pending exceptions, local
    // references beyond capacity) and warn on standard output. -Xrs leaves the process's own signals
    // (SIGINT, SIGTERM, SIGQUIT) to the test program; a small heap and serial collector suit a
    // shared test machine.
    JavaVMOption options[] = {
        {const_cast<char*>(classPath.c_str()), nullptr},
        {const_cast<char*>("-Xcheck:jni"), nullptr},
        {const_cast<char*>("-Xrs"), nullptr},
        {const_cast<char*>("-Xmx256m"), nullptr},
        {const_cast<char*>("-XX:+UseSerialGC"), nullptr},
    };
    JavaVMInitArgs arguments{};
    arguments.version = JNI_VERSION_1_8;
    arguments.nOptions = sizeof options / sizeof options[0];
    arguments.options = options;
    arguments.ignoreUnrecognized = JNI_FALSE;

    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &arguments) != JNI_OK) {
        std::fprintf(stderr, "The test Java VM did not start\n");
        std::abort();
    }
    return vm;
}

// Detaches a thread that jniEnv attached when the thread ends.
struct ThreadAttachment {
    JavaVM* vm = nullptr;
    ~ThreadAttachment() {
        if (vm != nullptr) vm->DetachCurrentThread();
    }
};

}  // namespace

JavaVM* javaVM() {
    static JavaVM* const vm = startVM();
    return vm;
}

JNIEnv* jniEnv() {
    JavaVM* vm = javaVM();
    void* env = nullptr;
    if (vm->GetEnv(&env, JNI_VERSION_1_8) == JNI_OK) return static_cast<JNIEnv*>(env);
    static thread_local ThreadAttachment attachment;
    if (vm->AttachCurrentThread(&env, nullptr) != JNI_OK) {
        std::fprintf(stderr, "A test thread could not attach to the Java VM\n");
        std::abort();
    }
    attachment.vm = vm;
    return static_cast<JNIEnv*>(env);
}

bool javaExceptionPending() {
    JNIEnv* env = jniEnv();
    if (!env->ExceptionCheck()) return false;
    env->ExceptionDescribe();  // prints and clears
    return true;
}

}  // namespace testsupport
