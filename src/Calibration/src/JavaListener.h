#pragma once

#include "JniTypes.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

// The Java side of a calibrator's frame delivery: the registered Java VM, and the listener whose
// onFrame(byte[], String) receives every processed frame.
//
// The listener is held by global references, released when it is replaced or unregistered. A
// delivery copies the registration under registrationMutex, with a local reference of its own to
// the listener, and calls Java without the lock; so a listener replaced meanwhile is never used
// after its global reference is gone.
class JavaListener {
public:
    static constexpr char const* LISTENER_CLASS = "com/vestrano/harrowpine/sdk/JNICalibrationListener";
    static constexpr char const* ON_FRAME = "onFrame";
    static constexpr char const* ON_FRAME_SIGNATURE = "([BLjava/lang/String;)V";

    // What one delivery uses: a local reference to the listener, deleted with the target, and the
    // settings the listener was registered with.
    struct Target {
        Target() = default;
        ~Target();
        Target(Target const&) = delete;
        Target& operator=(Target const&) = delete;

        JNIEnv* env = nullptr;       // of the delivering thread
        jobject listener = nullptr;  // local reference in env
        jmethodID onFrame = nullptr;
        bool sendFrames = false;
        int width = 0;
        int height = 0;
    };

    JavaListener() = default;
    ~JavaListener();  // releases the listener's global references through the registered VM
    JavaListener(JavaListener const&) = delete;
    JavaListener& operator=(JavaListener const&) = delete;

    // From the start of the process's exit on (the library's exit hook, also under System.exit), no
    // listener is called and no reference released: the VM is going, and a thread that enters it
    // then waits for ever.
    static void beginProcessExit();
    // From a Java VM's shutdown hook on, no listener is called; references are still released.
    static void stopDeliveries();
    static bool processIsExiting();

    // Java VM
    void registerVM(JNIEnv* env);
    JavaVM* vm() const { return javaVM; }  // null until registered

    // Listener registration: a listener registers (replacing an earlier one), null unregisters.
    // True when a listener is registered afterwards.
    bool registerListener(JNIEnv* env, jobject listener, bool sendFrames, int width, int height);
    bool isRegistered() const { return listenerRegistered; }

    // Delivery. acquire gives false when nothing is to be delivered: no listener, or no JNI
    // environment on this thread (warned once).
    bool acquire(JNIEnv* env, Target& target);
    // The frame as sent: JPEG bytes with sendFrames, resized first when both sizes are above 0.
    static std::vector<unsigned char> encode(cv::Mat const& frame, Target const& target,
                                             std::vector<int> const& jpegParams);
    // Calls onFrame; a Java exception it throws is cleared and logged.
    static void call(Target const& target, std::vector<unsigned char> const& bytes, std::string const& status);

private:
    static bool clearException(JNIEnv* env, char const* what);  // true when one was pending

    std::atomic<JavaVM*> javaVM{nullptr};  // null until registered; set by the caller, read by starting threads

    std::mutex registrationMutex;                 // guards the fields below; never held while Java code runs
    std::atomic<bool> listenerRegistered{false};  // written under registrationMutex, read by any thread
    jobject listener = nullptr;                   // global reference, or null
    jclass listenerClass = nullptr;               // global reference: keeps onFrameMethod valid
    jmethodID onFrameMethod = nullptr;
    bool sendFrames = false;
    int callbackWidth = 0;
    int callbackHeight = 0;

    std::atomic<bool> missingEnvironmentWarned{false};  // the warning about a thread without JNI, once
};
