/*
 * Attaches the constructing thread to the VM and detaches the destroying one, so an object must be
 * created and destroyed on the same thread.
 */
#include "frames/JavaThreadAttachment.h"

#include "Log.h"

JavaThreadAttachment::JavaThreadAttachment(JavaVM* javaVM, char const* threadName) {
    if (javaVM == nullptr) return;
    JavaVMAttachArgs arguments{JNI_VERSION_1_6, const_cast<char*>(threadName), nullptr};
    void* attached = nullptr;
    if (javaVM->AttachCurrentThreadAsDaemon(&attached, &arguments) != JNI_OK || attached == nullptr) {
        Log::error("%s could not attach to the Java VM; its frames are not delivered to the listener.", threadName);
        return;
    }
    // Set only after success, so the destructor detaches nothing when attaching failed.
    vm = javaVM;
    environment = static_cast<JNIEnv*>(attached);
}

JavaThreadAttachment::~JavaThreadAttachment() {
    if (vm != nullptr) vm->DetachCurrentThread();
}
