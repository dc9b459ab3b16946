// Frame delivery to the Java listener: registration, and one onFrame call per processed frame.
#include "JavaListener.h"

#include "Log.h"

#include <jni.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <utility>

namespace {

// The text of a Java object's toString(), or a placeholder when that fails too.
std::string describe(JNIEnv* env, jobject object) {
    // Stands when toString() cannot be looked up, throws or returns null. Callers must clear their
    // own pending exception first, since JNI forbids most calls while one is pending.
    std::string text = "(no description)";
    jclass type = env->GetObjectClass(object);
    jmethodID toString = env->GetMethodID(type, "toString", "()Ljava/lang/String;");
    jstring description = toString != nullptr ? static_cast<jstring>(env->CallObjectMethod(object, toString)) : nullptr;
    // Clears whatever the lookup or toString() itself threw; otherwise the string calls below
    // would run with an exception pending.
    if (env->ExceptionCheck()) env->ExceptionClear();
    if (description != nullptr) {
        char const* characters = env->GetStringUTFChars(description, nullptr);
        if (characters != nullptr) {
            text = characters;
            env->ReleaseStringUTFChars(description, characters);
        }
        env->DeleteLocalRef(description);
    }
    env->DeleteLocalRef(type);
    return text;
}

std::atomic<bool> processExiting{false};
std::atomic<bool> deliveriesStopped{false};

}  // namespace

void JavaListener::beginProcessExit() {
    deliveriesStopped = true;
    processExiting = true;
}

void JavaListener::stopDeliveries() { deliveriesStopped = true; }

bool JavaListener::processIsExiting() { return processExiting; }

// The listener's global references go with the calibrator, so the Java object can be collected.
// The destroying thread is normally a Java thread; any other is attached for the moment. At the
// process's exit they go with the VM.
JavaListener::~JavaListener() {
    JavaVM* vm = javaVM;
    // Leaves early when there is no VM to talk to, the process is ending, or no reference is held,
    // so that a thread is not attached for nothing.
    if (vm == nullptr || processExiting || (listener == nullptr && listenerClass == nullptr)) return;
    void* attached = nullptr;
    bool attachedHere = false;
    // An attached thread gets its environment straight from GetEnv. A detached one is attached
    // here and detached at the end; a thread that was already attached must stay so, because its
    // Java callers still depend on it.
    if (vm->GetEnv(&attached, JNI_VERSION_1_6) == JNI_EDETACHED) {
        if (vm->AttachCurrentThread(&attached, nullptr) != JNI_OK) return;
        attachedHere = true;
    }
    JNIEnv* env = static_cast<JNIEnv*>(attached);
    if (env != nullptr) {
        if (listener != nullptr) env->DeleteGlobalRef(listener);
        if (listenerClass != nullptr) env->DeleteGlobalRef(listenerClass);
    }
    if (attachedHere) vm->DetachCurrentThread();
}

// Stores the VM rather than the environment, because a JNIEnv is valid only on its own thread
// while the VM can be used from any. On failure the VM registered earlier is kept.
void JavaListener::registerVM(JNIEnv* env) {
    JavaVM* vm = nullptr;
    if (env == nullptr || env->GetJavaVM(&vm) != JNI_OK || vm == nullptr) {
        Log::error("Cannot register the Java VM: no JNI environment.");
        return;
    }
    javaVM = vm;
}

bool JavaListener::clearException(JNIEnv* env, char const* what) {
    jthrowable thrown = env->ExceptionOccurred();
    if (thrown == nullptr) return false;
    // Must come before describe(), which makes JNI calls of its own. The local reference in thrown
    // keeps the exception object usable after the clearing.
    env->ExceptionClear();
    Log::error("%s raised %s", what, describe(env, thrown).c_str());
    env->DeleteLocalRef(thrown);
    return true;
}

// Prepares the new references without the lock, swaps them in under it, then deletes the old ones.
// A null newListener unregisters, and the result is then false as well, since it tells whether a
// listener is registered afterwards. With a null env nothing changes.
bool JavaListener::registerListener(JNIEnv* env, jobject newListener, bool frames, int width, int height) {
    if (env == nullptr) {
        Log::error("Cannot register the listener: no JNI environment.");
        return isRegistered();
    }

    jobject newGlobal = nullptr;
    jclass newClass = nullptr;
    jmethodID method = nullptr;
    if (newListener != nullptr) {
        jclass type = env->FindClass(LISTENER_CLASS);
        if (type == nullptr) {
            clearException(env, "Looking up the listener class");
        } else {
            method = env->GetMethodID(type, ON_FRAME, ON_FRAME_SIGNATURE);
            if (method == nullptr) {
                clearException(env, "Looking up the listener's onFrame method");
            } else if (!env->IsInstanceOf(newListener, type)) {
                Log::error("The listener is no %s; it is not registered.", LISTENER_CLASS);
            } else {
                // Local references end with the native call, so later deliveries need global ones.
                // The one to the class also keeps it from being unloaded, which would invalidate
                // the method ID.
                newGlobal = env->NewGlobalRef(newListener);
                newClass = static_cast<jclass>(env->NewGlobalRef(type));
            }
            env->DeleteLocalRef(type);
        }
    }
    // NewGlobalRef may return null when memory runs out, so a half-made pair is undone. The swap
    // below still runs with nulls: a failed registration also removes the previous listener.
    if (newListener != nullptr && (newGlobal == nullptr || newClass == nullptr)) {
        if (newGlobal != nullptr) env->DeleteGlobalRef(newGlobal);
        if (newClass != nullptr) env->DeleteGlobalRef(newClass);
        newGlobal = nullptr;
        newClass = nullptr;
        Log::error("Listener registration failed; no listener is registered.");
    }

    // Swap under the lock; the old references go after it, when no delivery can take them any more.
    jobject oldGlobal;
    jclass oldClass;
    {
        std::lock_guard<std::mutex> lock(registrationMutex);
        oldGlobal = std::exchange(listener, newGlobal);
        oldClass = std::exchange(listenerClass, newClass);
        // Without a new listener the old settings simply stay; acquire() stops at the null
        // listener before it reads them.
        if (newGlobal != nullptr) {
            onFrameMethod = method;
            sendFrames = frames;
            callbackWidth = width;
            callbackHeight = height;
        }
        listenerRegistered = newGlobal != nullptr;
    }
    if (oldGlobal != nullptr) env->DeleteGlobalRef(oldGlobal);
    if (oldClass != nullptr) env->DeleteGlobalRef(oldClass);
    return newGlobal != nullptr;
}

bool JavaListener::acquire(JNIEnv* env, Target& target) {
    if (!listenerRegistered || deliveriesStopped) return false;
    if (env == nullptr) {
        if (!missingEnvironmentWarned.exchange(true)) {
            Log::warn(
                "A listener is registered, but a thread without a Java environment processes frames "
                "(no Java VM registered?); its frames are not delivered.");
        }
        return false;
    }
    std::lock_guard<std::mutex> lock(registrationMutex);
    if (listener == nullptr) return false;
    target.env = env;
    target.listener = env->NewLocalRef(listener);
    target.onFrame = onFrameMethod;
    target.sendFrames = sendFrames;
    target.width = callbackWidth;
    target.height = callbackHeight;
    return target.listener != nullptr;
}

// Frees the reference from acquire() explicitly: a native thread that stays attached does not
// return to Java between frames, so its local references would pile up.
JavaListener::Target::~Target() {
    if (listener != nullptr) env->DeleteLocalRef(listener);
}

std::vector<unsigned char> JavaListener::encode(cv::Mat const& frame, Target const& target,
                                                std::vector<int> const& jpegParams) {
    std::vector<unsigned char> bytes;
    if (!target.sendFrames) return bytes;
    // Both sizes must be positive for scaling; with 640 x 0 the frame keeps its own size. The
    // aspect ratio is not preserved: a 1920 x 1080 frame sent as 640 x 640 is squeezed to a third
    // of its width.
    if (target.width > 0 && target.height > 0) {
        cv::Mat resized;
        cv::resize(frame, resized, cv::Size(target.width, target.height), 0, 0, cv::INTER_LINEAR);
        cv::imencode(".jpg", resized, bytes, jpegParams);
    } else {
        cv::imencode(".jpg", frame, bytes, jpegParams);
    }
    return bytes;
}

void JavaListener::call(Target const& target, std::vector<unsigned char> const& bytes, std::string const& status) {
    JNIEnv* env = target.env;
    static const jbyte NO_FRAME = 0;
    // Without frames the listener gets an array holding a single zero byte, not null. With frames
    // the length is that of the JPEG data, and empty data gives an empty array.
    const jsize length = target.sendFrames ? static_cast<jsize>(bytes.size()) : 1;
    jbyte const* content = target.sendFrames ? reinterpret_cast<jbyte const*>(bytes.data()) : &NO_FRAME;

    jbyteArray array = env->NewByteArray(length);
    if (array == nullptr) {
        clearException(env, "Allocating the listener's frame");
        return;
    }
    if (length > 0) env->SetByteArrayRegion(array, 0, length, content);
    jstring text = env->NewStringUTF(status.c_str());
    if (text == nullptr) {
        clearException(env, "Allocating the listener's status");
    } else {
        env->CallVoidMethod(target.listener, target.onFrame, array, text);
        // An exception thrown by the listener is logged and dropped here, so it neither reaches
        // the frame loop nor stays pending for the next JNI call.
        clearException(env, "The listener's onFrame");
        env->DeleteLocalRef(text);
    }
    env->DeleteLocalRef(array);
}
