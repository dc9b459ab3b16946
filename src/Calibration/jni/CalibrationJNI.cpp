// The native methods of com.vestrano.harrowpine.sdk.Calibration: each converts its Java arguments,
// calls one facade operation and converts the result back. A C++ exception never crosses into the
// VM: it becomes an IllegalArgumentException (bad input: a text that is not the JSON it should
// be, a null argument, an OpenCV argument check) or a RuntimeException, carrying the library's
// message; the call then returns 0, false or null, which Java never sees beside the exception.
#include "BridgeErrors.h"
#include "Calibration.h"
#include "ModifiedUtf8.h"
#include "RawFrame.h"
#include "facade/CalibrationRegistry.h"

#include <jni.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// A Java exception is already pending (the VM could not give what was asked): nothing to add.
struct JavaExceptionPending {};

// Leaves a Java exception pending and returns normally: ThrowNew does not unwind C++, so guarded
// still has to return a value afterwards. The message goes through ModifiedUtf8 because ThrowNew
// takes modified UTF-8 and an error's text may quote arbitrary input bytes.
void throwJava(JNIEnv* env, char const* type, std::string const& message) {
    // JNI forbids FindClass and ThrowNew while an exception is pending, so the earlier exception
    // stands and this message is dropped.
    if (env->ExceptionCheck()) return;  // one pending exception at a time
    jclass exceptionClass = env->FindClass(type);
    if (exceptionClass == nullptr) return;  // FindClass left its own error pending
    env->ThrowNew(exceptionClass, ModifiedUtf8::fromBytes(message).c_str());
    env->DeleteLocalRef(exceptionClass);
}

constexpr char const* ILLEGAL_ARGUMENT = "java/lang/IllegalArgumentException";
constexpr char const* RUNTIME = "java/lang/RuntimeException";

// Runs one bridge call; an exception becomes a Java exception and the call gives its zero value.
template <typename Call>
auto guarded(JNIEnv* env, Call&& call) -> decltype(call()) {
    using Result = decltype(call());
    // The order of the handlers matters: invalid_argument, the JSON exception and cv::Exception
    // all derive from std::exception, so the general handler must come after them or bad input
    // would surface as a RuntimeException. JavaExceptionPending has an empty handler because the
    // VM's own exception is already waiting for Java.
    try {
        return call();
    } catch (JavaExceptionPending const&) {
    } catch (std::invalid_argument const& error) {
        throwJava(env, ILLEGAL_ARGUMENT, error.what());
    } catch (nlohmann::json::exception const& error) {
        throwJava(env, ILLEGAL_ARGUMENT, error.what());
    } catch (cv::Exception const& error) {
        // The class depends on the code: StsBadArg gives IllegalArgumentException, while StsNoMem
        // falls to RuntimeException.
        throwJava(env, BridgeErrors::javaClassOf(error), error.what());
    } catch (std::exception const& error) {
        throwJava(env, RUNTIME, error.what());
    } catch (...) {
        throwJava(env, RUNTIME, "Unknown failure in the calibration library.");
    }
    // Reached only after a handler has run. Result{} is 0, JNI_FALSE or a null jstring; a void
    // call has no value to build, hence the compile-time test.
    if constexpr (!std::is_void_v<Result>) return Result{};
}

// A Java string argument as a copy of its modified UTF-8 bytes.
std::string fromJava(JNIEnv* env, jstring text, char const* name) {
    // GetStringUTFChars must not be given null, so the check comes first. The name reaches the
    // Java message, as in "The argument image is null."
    if (text == nullptr) throw std::invalid_argument(std::string("The argument ") + name + " is null.");
    char const* chars = env->GetStringUTFChars(text, nullptr);
    if (chars == nullptr) throw JavaExceptionPending{};  // OutOfMemoryError
    // Reading up to the terminating zero copies the whole text, since modified UTF-8 writes U+0000
    // as C0 80 and so has no zero byte inside. The copy must be made before the release, after
    // which chars is invalid.
    std::string copy(chars);
    env->ReleaseStringUTFChars(text, chars);
    return copy;
}

// A Java string that names a file or a pipeline, as the standard UTF-8 the file system and the
// capture back ends take.
std::string nameFromJava(JNIEnv* env, jstring text, char const* name) {
    return ModifiedUtf8::toUtf8(fromJava(env, text, name));
}

jstring toJava(JNIEnv* env, std::string const& text) {
    // NewStringUTF takes modified UTF-8 too, so a four-byte UTF-8 character in the library's text
    // is first turned into its surrogate pair. A null result means the VM has left its own
    // exception pending.
    jstring result = env->NewStringUTF(ModifiedUtf8::fromBytes(text).c_str());
    if (result == nullptr) throw JavaExceptionPending{};
    return result;
}

jboolean toJava(bool value) { return value ? JNI_TRUE : JNI_FALSE; }

// Copies a Java byte array into a buffer that C++ owns, so nothing has to be released to the VM,
// even when a later step throws. An empty array gives an empty vector.
std::vector<unsigned char> bytesOf(JNIEnv* env, jbyteArray array) {
    if (array == nullptr) throw std::invalid_argument("The argument data is null.");
    std::vector<unsigned char> buffer(static_cast<size_t>(env->GetArrayLength(array)));
    // The region is exactly the array's length, and a Java array never changes length, so this
    // cannot go out of bounds.
    env->GetByteArrayRegion(array, 0, static_cast<jsize>(buffer.size()), reinterpret_cast<jbyte*>(buffer.data()));
    return buffer;
}

}  // namespace

// Builds the exported symbol by which the VM finds a native method, so the name here must equal
// the Java method's name exactly. JNI writes an underscore inside a Java name as _1, which is why
// these names have none, as in nGetStatusOxa for GetStatus_Oxa.
#define BRIDGE(result, name) extern "C" JNIEXPORT result JNICALL Java_com_vestrano_harrowpine_sdk_Calibration_##name

BRIDGE(jint, nNewCalibrator)
(JNIEnv* env, jclass, jint patternWidth, jint patternHeight, jfloat hdist, jint mode, jint imgWidth, jint imgHeight) {
    // The stated return type fixes guarded's Result as jint, whatever integer type the platform
    // uses for it.
    return guarded(env, [&]() -> jint {
        // The reason is worked out from the same six arguments before the creation, but used only
        // when NewCalibrator gives a negative id. Java then sees an IllegalArgumentException
        // instead of that id.
        const std::string refusal =
            Calibration::creationRefusal(patternWidth, patternHeight, hdist, mode, imgWidth, imgHeight);
        const int id = Calibration::NewCalibrator(patternWidth, patternHeight, hdist, mode, imgWidth, imgHeight);
        if (id < 0) throw std::invalid_argument(refusal);
        // Needs the new id, so it comes after the check. Java gets the id only once the VM is
        // registered for it.
        Calibration::RegisterJavaVM(id, env);
        return id;
    });
}

BRIDGE(jboolean, nDeleteCalibrator)(JNIEnv* env, jclass, jint id) {
    return guarded(env, [&] { return toJava(Calibration::DeleteCalibrator(id)); });
}

BRIDGE(void, nResetCalibrator)(JNIEnv* env, jclass, jint id) {
    guarded(env, [&] { Calibration::ResetCalibrator(id); });
}

BRIDGE(jstring, nDetectPattern)(JNIEnv* env, jclass, jint id, jstring image, jint quality) {
    return guarded(env, [&] {
        // A local copy that is handed to DetectPattern and then read again: Java gets back
        // whatever text the call leaves in it, while its own string stays unchanged.
        std::string text = fromJava(env, image, "image");
        Calibration::DetectPattern(id, text, quality);
        return toJava(env, text);
    });
}

BRIDGE(jboolean, nIsDetected)(JNIEnv* env, jclass, jint id) {
    return guarded(env, [&] { return toJava(Calibration::IsDetected(id)); });
}

BRIDGE(void, nSetFlip)(JNIEnv* env, jclass, jint id, jboolean flip) {
    // A jboolean is a byte, so any value but JNI_FALSE counts as true.
    guarded(env, [&] { Calibration::SetFlip(id, flip != JNI_FALSE); });
}

BRIDGE(jboolean, nGetFlip)(JNIEnv* env, jclass, jint id) {
    return guarded(env, [&] { return toJava(Calibration::GetFlip(id)); });
}

BRIDGE(jboolean, nStartAssistant)(JNIEnv* env, jclass, jint id, jstring modelPath) {
    // The path is converted before the facade is called, so a null modelPath raises with the
    // assistant untouched.
    return guarded(env,
                   [&] { return toJava(Calibration::StartAssistant(id, nameFromJava(env, modelPath, "modelPath"))); });
}

BRIDGE(jboolean, nStopAssistant)(JNIEnv* env, jclass, jint id) {
    return guarded(env, [&] { return toJava(Calibration::StopAssistant(id)); });
}

BRIDGE(jboolean, nAddPicture)(JNIEnv* env, jclass, jint id) {
    return guarded(env, [&] { return toJava(Calibration::AddPicture(id)); });
}

BRIDGE(jstring, nAddPictureOxa)(JNIEnv* env, jclass, jint id) {
    return guarded(env, [&] { return toJava(env, Calibration::AddPicture_Oxa(id)); });
}

BRIDGE(void, nCalibrate)(JNIEnv* env, jclass, jint id, jint model) {
    guarded(env, [&] { Calibration::Calibrate(id, model); });
}

BRIDGE(jstring, nCalibrateOxa)(JNIEnv* env, jclass, jint id, jint model) {
    return guarded(env, [&] { return toJava(env, Calibration::Calibrate_Oxa(id, model)); });
}

BRIDGE(jboolean, nCancelCalibration)(JNIEnv* env, jclass, jint id) {
    return guarded(env, [&] { return toJava(Calibration::CancelCalibration(id)); });
}

BRIDGE(jboolean, nAddStereoPicture)(JNIEnv* env, jclass, jint id) {
    return guarded(env, [&] { return toJava(Calibration::AddStereoPicture(id)); });
}

BRIDGE(jstring, nAddStereoPictureOxa)(JNIEnv* env, jclass, jint id) {
    return guarded(env, [&] { return toJava(env, Calibration::AddStereoPicture_Oxa(id)); });
}

BRIDGE(void, nCalibrateStereo)(JNIEnv* env, jclass, jint id, jstring leftResult, jstring rightResult, jint model) {
    guarded(env, [&] {
        // The texts are converted in order and before the solve, so a null on either side starts
        // nothing; when both are null, the message names leftResult. They stay in modified UTF-8,
        // as only names of files and pipelines go through nameFromJava.
        const std::string left = fromJava(env, leftResult, "leftResult");
        const std::string right = fromJava(env, rightResult, "rightResult");
        Calibration::CalibrateStereo(id, left, right, model);
    });
}

BRIDGE(jstring, nCalibrateStereoOxa)
(JNIEnv* env, jclass, jint id, jstring leftResult, jstring rightResult, jint model) {
    return guarded(env, [&] {
        const std::string left = fromJava(env, leftResult, "leftResult");
        const std::string right = fromJava(env, rightResult, "rightResult");
        return toJava(env, Calibration::CalibrateStereo_Oxa(id, left, right, model));
    });
}

BRIDGE(jint, nGetStatus)(JNIEnv* env, jclass, jint id) {
    return guarded(env, [&]() -> jint { return Calibration::GetStatus(id); });
}

BRIDGE(jstring, nGetStatusOxa)(JNIEnv* env, jclass, jint id) {
    return guarded(env, [&] { return toJava(env, Calibration::GetStatus_Oxa(id)); });
}

BRIDGE(jint, nGetPictureCount)(JNIEnv* env, jclass, jint id) {
    return guarded(env, [&]() -> jint { return Calibration::GetPictureCount(id); });
}

BRIDGE(jint, nGetAssistantGoal)(JNIEnv* env, jclass, jint id) {
    return guarded(env, [&]() -> jint { return Calibration::GetAssistantGoal(id); });
}

BRIDGE(jfloat, nGetError)(JNIEnv* env, jclass, jint id) {
    return guarded(env, [&]() -> jfloat { return Calibration::GetError(id); });
}

BRIDGE(jstring, nGetCalibrationJSON)(JNIEnv* env, jclass, jint id, jboolean toFile, jstring path) {
    return guarded(env, [&] {
        // The path is converted even when toFile is false, so a null path raises an
        // IllegalArgumentException in both cases.
        return toJava(env, Calibration::GetCalibrationJSON(id, toFile != JNI_FALSE, nameFromJava(env, path, "path")));
    });
}

BRIDGE(jboolean, nOpenNativeCamera)
(JNIEnv* env, jclass, jint id, jint index, jint width, jint height, jint fps, jint splitSelect) {
    return guarded(env,
                   [&] { return toJava(Calibration::OpenNativeCamera(id, index, width, height, fps, splitSelect)); });
}

BRIDGE(void, nCloseNativeCamera)(JNIEnv* env, jclass, jint id) {
    guarded(env, [&] { Calibration::CloseNativeCamera(id); });
}

BRIDGE(jboolean, nOpenNativeStereoCamera)
(JNIEnv* env, jclass, jint id, jint leftIndex, jint rightIndex, jint width, jint height, jint fps) {
    return guarded(env, [&] {
        return toJava(Calibration::OpenNativeStereoCamera(id, leftIndex, rightIndex, width, height, fps));
    });
}

BRIDGE(void, nCloseStereoNativeCamera)(JNIEnv* env, jclass, jint id) {
    guarded(env, [&] { Calibration::CloseStereoNativeCamera(id); });
}

BRIDGE(jboolean, nOpenFFmpegContent)(JNIEnv* env, jclass, jint id, jstring content) {
    return guarded(env,
                   [&] { return toJava(Calibration::OpenFFmpegContent(id, nameFromJava(env, content, "content"))); });
}

// Calls the same facade operation as nOpenFFmpegContent, with a starting frame added. A separate
// name spares both the signature suffix that JNI demands in the symbols of overloaded native
// methods.
BRIDGE(jboolean, nOpenFFmpegContentFrom)(JNIEnv* env, jclass, jint id, jstring location, jint startingFrame) {
    return guarded(env, [&] {
        return toJava(Calibration::OpenFFmpegContent(id, nameFromJava(env, location, "location"), startingFrame));
    });
}

BRIDGE(void, nCloseFFmpegContent)(JNIEnv* env, jclass, jint id) {
    guarded(env, [&] { Calibration::CloseFFmpegContent(id); });
}

BRIDGE(jboolean, nOpenGstreamerPipe)(JNIEnv* env, jclass, jint id, jstring pipeline) {
    return guarded(env,
                   [&] { return toJava(Calibration::OpenGstreamerPipe(id, nameFromJava(env, pipeline, "pipeline"))); });
}

BRIDGE(void, nCloseGstreamerPipe)(JNIEnv* env, jclass, jint id) {
    guarded(env, [&] { Calibration::CloseGstreamerPipe(id); });
}

BRIDGE(void, nOpenJpegB64FrameGrabber)(JNIEnv* env, jclass, jint id) {
    guarded(env, [&] { Calibration::OpenJpegB64FrameGrabber(id); });
}

BRIDGE(void, nCloseJpegB64FrameGrabber)(JNIEnv* env, jclass, jint id) {
    guarded(env, [&] { Calibration::CloseJpegB64FrameGrabber(id); });
}

BRIDGE(void, nNextFrameJpegB64)(JNIEnv* env, jclass, jint id, jstring image, jint frameTag) {
    guarded(env, [&] {
        std::string text = fromJava(env, image, "image");
        // A JNIEnv is valid only on the thread it belongs to, here the Java thread that hands over
        // the frame.
        Calibration::NextFrameJpegB64(id, text, frameTag, env);
    });
}

BRIDGE(void, nOpenRGBFrameGrabber)(JNIEnv* env, jclass, jint id) {
    guarded(env, [&] { Calibration::OpenRGBFrameGrabber(id); });
}

BRIDGE(void, nCloseRGBFrameGrabber)(JNIEnv* env, jclass, jint id) {
    guarded(env, [&] { Calibration::CloseRGBFrameGrabber(id); });
}

BRIDGE(void, nNextFrame)
(JNIEnv* env, jclass, jint id, jbyteArray data, jint width, jint height, jstring format, jint frameTag) {
    guarded(env, [&] {
        // Null data or a null format raises a Java exception, data being checked first. The buffer
        // must live until toBGR returns, because the matrix being converted there points into it;
        // the BGR result owns its pixels.
        const std::vector<unsigned char> buffer = bytesOf(env, data);
        const std::string layout = fromJava(env, format, "format");
        // The length decides how rows are read. For I420 at 640 x 480, 460800 bytes (720 rows of
        // 640) are packed, while 506880 bytes give a row step of 506880 * 2 / 3 / 480 = 704, so 64
        // padding bytes a row are skipped. A shorter buffer is rejected.
        cv::Mat bgr = RawFrame::toBGR(buffer.data(), static_cast<int>(buffer.size()), width, height, layout);
        // A rejected frame has already been logged by toBGR; it is dropped here and Java sees a
        // normal return, so one bad frame does not interrupt a caller's capture loop.
        if (!bgr.empty()) Calibration::NextFrameRGB(id, bgr, frameTag, env);
    });
}

BRIDGE(void, nOpenPreview)(JNIEnv* env, jclass, jint id) {
    guarded(env, [&] { Calibration::OpenPreview(id); });
}

BRIDGE(void, nClosePreview)(JNIEnv* env, jclass, jint id) {
    guarded(env, [&] { Calibration::ClosePreview(id); });
}

BRIDGE(void, nDisableConsoleLogger)(JNIEnv* env, jclass) {
    // Takes no calibrator id, so the call is not tied to one calibrator; the same holds for the
    // file logger and the log level.
    guarded(env, [] { Calibration::DisableConsoleLogger(); });
}

BRIDGE(void, nDisableFileLogger)(JNIEnv* env, jclass) {
    guarded(env, [] { Calibration::DisableFileLogger(); });
}

BRIDGE(void, nSetLogLevel)(JNIEnv* env, jclass, jint level) {
    guarded(env, [&] { Calibration::SetLogLevel(level); });
}

BRIDGE(jstring, nGetVersion)(JNIEnv* env, jclass) {
    return guarded(env, [&] { return toJava(env, Calibration::GetVersion()); });
}

BRIDGE(jstring, nGetOpenCVBuildInfo)(JNIEnv* env, jclass) {
    return guarded(env, [&] { return toJava(env, Calibration::GetOpenCVBuildInfo()); });
}

BRIDGE(void, nRegisterJavaVM)(JNIEnv* env, jclass, jint id) {
    // The same call that nNewCalibrator makes for each new id, open to Java on its own for an
    // existing one.
    guarded(env, [&] { Calibration::RegisterJavaVM(id, env); });
}

BRIDGE(void, nRegisterCalibrationListener)
(JNIEnv* env, jclass, jint id, jobject listener, jboolean sendFrames, jint width, jint height) {
    guarded(env, [&] {
        // The listener is a local reference, valid only on this thread and until this native
        // method returns; keeping it longer takes a global reference. Unlike a null string
        // argument, a null listener raises nothing here and reaches the facade as null.
        Calibration::RegisterCalibrationListener(id, env, listener, sendFrames != JNI_FALSE ? 1 : 0, width, height);
    });
}
