// The native methods of com.vestrano.harrowpine.sdk.NativeExtras, the Java layer's own reach into
// the library beside the bridge: grabber drop counts, the ended solves and their last error, the
// tag of the frame a listener call belongs to, and the log handler that takes the library's lines
// in place of standard output.
#include "Calibration.h"
#include "JavaListener.h"
#include "Log.h"
#include "ModifiedUtf8.h"

#include <jni.h>

#include <memory>
#include <mutex>
#include <string>

namespace {

// The registered handler: a global reference to a java.util.function.Consumer and its accept
// method. The reference is released by the last thread that used it, attached for the moment when
// it is not attached already; never once the process exits.
struct LogHandler {
    JavaVM* vm = nullptr;
    jobject consumer = nullptr;  // global reference
    jmethodID accept = nullptr;

    LogHandler() = default;
    LogHandler(LogHandler const&) = delete;
    LogHandler& operator=(LogHandler const&) = delete;
    ~LogHandler() {
        if (consumer == nullptr || JavaListener::processIsExiting()) return;
        JNIEnv* env = nullptr;
        if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK) {
            env->DeleteGlobalRef(consumer);
        } else if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) == JNI_OK) {
            env->DeleteGlobalRef(consumer);
            vm->DetachCurrentThread();
        }
    }
};

// Never destroyed: a handler left at the process's exit is not released into a VM that is going.
struct HandlerSlot {
    std::mutex mutex;
    std::shared_ptr<LogHandler> handler;
};
HandlerSlot& handlerSlot() {
    static HandlerSlot* slot = new HandlerSlot;
    return *slot;
}

std::shared_ptr<LogHandler> currentHandler() {
    HandlerSlot& slot = handlerSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    return slot.handler;
}

// The library's sink: the line goes to the Java handler on the logging thread, attached for the
// call when it is a thread of no VM. False (standard output instead) when the process exits, when
// the thread has a Java exception pending (no Java may run then), or when the handler throws.
bool toJavaHandler(int, char const* line, std::size_t length) {
    const std::shared_ptr<LogHandler> handler = currentHandler();
    if (!handler || JavaListener::processIsExiting()) return false;
    JNIEnv* env = nullptr;
    bool attached = false;
    const jint state = handler->vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
    if (state == JNI_EDETACHED) {
        JavaVMAttachArgs args{JNI_VERSION_1_6, const_cast<char*>("Lensquire log"), nullptr};
        if (handler->vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &args) != JNI_OK) return false;
        attached = true;
    } else if (state != JNI_OK) {
        return false;
    }
    bool delivered = false;
    if (!env->ExceptionCheck()) {
        jstring text = env->NewStringUTF(ModifiedUtf8::fromBytes(std::string(line, length)).c_str());
        if (text != nullptr) {
            env->CallVoidMethod(handler->consumer, handler->accept, text);
            env->DeleteLocalRef(text);
        }
        delivered = !env->ExceptionCheck();
        if (!delivered) env->ExceptionClear();  // the line then goes to the console
    }
    if (attached) handler->vm->DetachCurrentThread();
    return delivered;
}

void throwIllegalArgument(JNIEnv* env, char const* message) {
    jclass type = env->FindClass("java/lang/IllegalArgumentException");
    if (type == nullptr) return;
    env->ThrowNew(type, message);
    env->DeleteLocalRef(type);
}

}  // namespace

#define EXTRA(result, name) extern "C" JNIEXPORT result JNICALL Java_com_vestrano_harrowpine_sdk_NativeExtras_##name

EXTRA(jlong, nDroppedFrames)(JNIEnv*, jclass, jint id) { return Calibration::GetDroppedFrames(id); }

EXTRA(jlong, nEndedSolves)(JNIEnv*, jclass, jint id) { return Calibration::GetEndedSolves(id); }

EXTRA(jstring, nLastSolveError)(JNIEnv* env, jclass, jint id) {
    return env->NewStringUTF(ModifiedUtf8::fromBytes(Calibration::GetLastSolveError(id)).c_str());
}

EXTRA(jboolean, nDetectionRepeatsSnapshot)(JNIEnv*, jclass, jint id) {
    return Calibration::DetectionRepeatsSnapshot(id) ? JNI_TRUE : JNI_FALSE;
}

EXTRA(jboolean, nIsRegistered)(JNIEnv*, jclass, jint id) {
    return Calibration::IsRegistered(id) ? JNI_TRUE : JNI_FALSE;
}

// The VM's shutdown hook: the calibrators' threads end while the VM still runs their listener calls.
EXTRA(void, nRetireAllForVmExit)(JNIEnv*, jclass) { Calibration::RetireAllForVmExit(); }

EXTRA(void, nOpenNamedFrameGrabber)(JNIEnv* env, jclass, jint id, jstring threadName) {
    char const* characters = threadName != nullptr ? env->GetStringUTFChars(threadName, nullptr) : nullptr;
    if (threadName != nullptr && characters == nullptr) return;  // OutOfMemoryError pending
    const std::string name = characters != nullptr ? characters : "";
    if (characters != nullptr) env->ReleaseStringUTFChars(threadName, characters);
    Calibration::OpenRGBFrameGrabber(id, name);
}

EXTRA(jint, nDeliveredFrameTag)(JNIEnv*, jclass) { return Calibration::GetDeliveredFrameTag(); }

// A handler replaces the one before; null restores standard output.
EXTRA(void, nSetLogHandler)(JNIEnv* env, jclass, jobject consumer) {
    std::shared_ptr<LogHandler> handler;
    if (consumer != nullptr) {
        jclass type = env->FindClass("java/util/function/Consumer");
        if (type == nullptr) return;
        jmethodID accept = env->GetMethodID(type, "accept", "(Ljava/lang/Object;)V");
        env->DeleteLocalRef(type);
        if (accept == nullptr) return;
        handler = std::make_shared<LogHandler>();
        if (env->GetJavaVM(&handler->vm) != JNI_OK) {
            throwIllegalArgument(env, "No Java VM for the log handler.");
            return;
        }
        handler->accept = accept;
        handler->consumer = env->NewGlobalRef(consumer);
        if (handler->consumer == nullptr) return;  // OutOfMemoryError pending
    }
    std::shared_ptr<LogHandler> replaced;
    {
        HandlerSlot& slot = handlerSlot();
        std::lock_guard<std::mutex> lock(slot.mutex);
        replaced = std::move(slot.handler);
        slot.handler = handler;
    }
    Log::setSink(handler ? &toJavaHandler : nullptr);
}
