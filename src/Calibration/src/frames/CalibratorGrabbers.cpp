// Calibrator push path: pushed frames processed on the pushing thread or on a grabber thread.
#include "Calibrator.h"

#include "Log.h"
#include "document/Base64Image.h"
#include "frames/PreviewWindow.h"

void Calibrator::OpenJpegB64FrameGrabber() {
    if (retiring) return;
    jpegGrabber.open(javaListener.vm(), [this](std::string& image, int frameTag, JNIEnv* env) {
        NextFrameJpegB64(image, frameTag, env, true);
    });
}

void Calibrator::CloseJpegB64FrameGrabber() { jpegGrabber.close(); }

void Calibrator::OpenRGBFrameGrabber() { OpenRGBFrameGrabber(std::string()); }

void Calibrator::OpenRGBFrameGrabber(std::string const& threadName) {
    if (retiring) return;
    bool const started = rgbGrabber.open(
        javaListener.vm(),
        [this](cv::Mat& frame, int frameTag, JNIEnv* env) { NextFrameRGB(frame, frameTag, env, true); }, threadName);
    if (!started) Log::warn("Frame grabber already running.");
}

void Calibrator::CloseRGBFrameGrabber() { rgbGrabber.close(); }

void Calibrator::setBypassProcessing(bool const& bypass) { bypassProcessing = bypass; }

void Calibrator::NextFrameJpegB64(std::string& image, int const& frameTag, JNIEnv* env, bool fromGrabber) {
    if (jpegGrabber.isRunning() && !fromGrabber) {
        jpegGrabber.offer(image, frameTag);
        return;
    }
    FrameGrabber<std::string>::Turn const turn(jpegGrabber);
    if (!turn) return;
    cv::Mat frame = Base64Image::decode(image);
    if (frame.empty()) {
        Log::error("Cannot convert B64 data to an image.");
        return;
    }
    processPushedFrame(frame, frameTag, env);
}

// The waiting matrix shares the caller's pixels; detection works on a copy of its own. An empty
// matrix is dropped here as the grabber drops one it takes.
void Calibrator::NextFrameRGB(cv::Mat& frame, int const& frameTag, JNIEnv* env, bool fromGrabber) {
    if (rgbGrabber.isRunning() && !fromGrabber) {
        rgbGrabber.offer(frame, frameTag);
        return;
    }
    if (frame.empty()) return;
    FrameGrabber<cv::Mat>::Turn const turn(rgbGrabber);
    if (!turn) return;
    processPushedFrame(frame, frameTag, env);
}

namespace {

thread_local int deliveredFrameTag = -1;  // the tag of the pushed frame this thread processes

// Sets the thread's tag for the processing of one pushed frame, restoring the one before after it.
class DeliveredTagScope {
public:
    explicit DeliveredTagScope(int tag) : previous(deliveredFrameTag) { deliveredFrameTag = tag; }
    ~DeliveredTagScope() { deliveredFrameTag = previous; }
    DeliveredTagScope(DeliveredTagScope const&) = delete;
    DeliveredTagScope& operator=(DeliveredTagScope const&) = delete;

private:
    int const previous;
};

}  // namespace

int Calibrator::DeliveredFrameTag() { return deliveredFrameTag; }

std::uint64_t Calibrator::DroppedFrames() const {
    auto const jpeg = jpegGrabber.drops();
    auto const rgb = rgbGrabber.drops();
    return jpeg.busy + jpeg.slot + rgb.busy + rgb.slot;
}

// The preview gets a copy of its own and never waits for the window (see PreviewWindow).
void Calibrator::processPushedFrame(cv::Mat& frame, int frameTag, JNIEnv* env) {
    DeliveredTagScope const tag(frameTag);
    if (!bypassProcessing) {
        std::vector<cv::Point2d> points;
        DetectPoints(frame, points, true);
    }
    if (previewEnabled && !stopRequested) PreviewWindow::show(frame);
    callbackListener(frame, env);
}
