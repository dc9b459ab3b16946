// Calibrator listener: the Java VM and listener registration, and the delivery of processed frames.
#include "Calibrator.h"

#include "Log.h"

void Calibrator::RegisterJavaVM(JNIEnv* env) { javaListener.registerVM(env); }

bool Calibrator::RegisterCalibrationListener(JNIEnv* env, jobject listener, unsigned char sendFrames, int width,
                                             int height) {
    return javaListener.registerListener(env, listener, sendFrames != 0, width, height);
}

// The status reply is taken after the frame is encoded, so it is at least as new as the frame.
void Calibrator::callbackListener(cv::Mat& frame, JNIEnv* env) {
    JavaListener::Target target;
    if (!javaListener.acquire(env, target)) return;
    const std::vector<unsigned char> bytes = JavaListener::encode(frame, target, jpegParams);
    if (target.sendFrames) Log::trace("JPEG response encoded and processed, ready to be passed to JNI callback.");
    JavaListener::call(target, bytes, GetStatus_Oxa());
    Log::trace("JNI callback called.");
}

void Calibrator::onCalibrationCallback(JNIEnv* env, std::vector<unsigned char> bytes, std::string const& status) {
    JavaListener::Target target;
    if (!javaListener.acquire(env, target)) return;
    JavaListener::call(target, bytes, status);
}
