// Calibrator frame sources: opening and closing the captures the reader thread reads, and the
// preview switch.
#include "Calibrator.h"

#include "Log.h"
#include "frames/PreviewWindow.h"
#include "frames/SourceOptions.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr auto CLOSE_POLL = 10ms;
// MJPG as cv::CAP_PROP_FOURCC takes it: the four characters packed first in the low byte.
constexpr double MJPG_FOURCC = 1196444237.0;

void requestFormat(cv::VideoCapture& camera, int width, int height, int fps) {
    camera.set(cv::CAP_PROP_FOURCC, MJPG_FOURCC);
    camera.set(cv::CAP_PROP_FRAME_WIDTH, static_cast<double>(width));
    camera.set(cv::CAP_PROP_FRAME_HEIGHT, static_cast<double>(height));
    camera.set(cv::CAP_PROP_FPS, static_cast<double>(fps));
}

cv::Size reportedSize(cv::VideoCapture const& capture) {
    return cv::Size(static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH)),
                    static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT)));
}

void ensureCapture(std::unique_ptr<cv::VideoCapture>& capture) {
    if (!capture) capture = std::make_unique<cv::VideoCapture>();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Opening

bool Calibrator::OpenNativeCamera(int index, int width, int height, int fps, int splitSelect) {
    std::lock_guard<std::mutex> lock(sourceMutex);
    ensureCapture(capture);
    if (sourceOpenLocked()) {
        Log::error("Native camera is already opened.");
        return false;
    }
    awaitReaderEndLocked();
    int const camera = std::max(index, 0);
    this->splitSelect = splitSelect;

    if (!openCamera(*capture, camera, width, height, fps)) return false;
    concatenatedStereo = SourceOptions::concatenatedStereo(reportedSize(*capture), cv::Size(width, height));
    if (concatenatedStereo) {
        Log::warn("The camera has been detected as a concatenated frame stereo camera. Will be reopened as stereo.");
        capture->release();
        if (!openCamera(*capture, camera, 2 * width, height, fps)) {
            concatenatedStereo = false;
            return false;
        }
    }
    pairedSource = false;
    startReaderLocked();
    return true;
}

// Opens the camera with the format request; logs the camera that does not open.
bool Calibrator::openCamera(cv::VideoCapture& camera, int index, int width, int height, int fps) {
    camera.open(index);
    requestFormat(camera, width, height, fps);
    if (camera.isOpened()) return true;
    Log::error("Could not open camera %d", index);
    return false;
}

bool Calibrator::OpenNativeStereoCamera(int leftIndex, int rightIndex, int width, int height, int fps) {
    std::lock_guard<std::mutex> lock(sourceMutex);
    ensureCapture(capture);
    ensureCapture(captureRight);
    if (capture->isOpened()) {
        Log::error("Native left camera is already opened.");
        return false;
    }
    if (captureRight->isOpened()) {
        Log::error("Native right camera is already opened.");
        return false;
    }
    awaitReaderEndLocked();

    int const left = std::max(leftIndex, 0);
    capture->open(left);
    requestFormat(*capture, width, height, fps);
    if (!capture->isOpened()) {
        Log::error("Could not open left camera %d", left);
        return false;
    }
    int const right = std::max(rightIndex, 0);
    captureRight->open(right);
    requestFormat(*captureRight, width, height, fps);
    if (!captureRight->isOpened()) {
        capture->release();
        Log::error("Could not open right camera %d", right);
        return false;
    }
    concatenatedStereo = false;
    pairedSource = true;
    startReaderLocked();
    return true;
}

// The location goes to the FFmpeg back end only: the GStreamer back end would take a text that is
// no location as a pipeline and build whatever elements it names.
bool Calibrator::OpenFFmpegContent(std::string const& content) {
    std::lock_guard<std::mutex> lock(sourceMutex);
    ensureCapture(capture);
    if (sourceOpenLocked()) {
        Log::error("FFmpeg content is already opened.");
        return false;
    }
    awaitReaderEndLocked();

    const SourceOptions::Content parsed = SourceOptions::parseContent(content);
    capture->open(parsed.location, cv::CAP_FFMPEG);
    if (parsed.startingFrame) capture->set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(*parsed.startingFrame));
    if (!capture->isOpened()) {
        Log::error("Could not open content %s", content.c_str());
        return false;
    }
    concatenatedStereo = false;  // a camera opened earlier may have been a concatenated one
    pairedSource = false;
    startReaderLocked();
    return true;
}

bool Calibrator::OpenGstreamerPipe(std::string pipeline) {
    std::lock_guard<std::mutex> lock(sourceMutex);
    ensureCapture(capture);
    if (sourceOpenLocked()) {
        Log::error("Gstreamer pipe is already opened.");
        return false;
    }
    awaitReaderEndLocked();

    capture->open(pipeline, cv::CAP_GSTREAMER);
    if (!capture->isOpened()) {
        Log::error("Could not open pipe %s", pipeline.c_str());
        return false;
    }
    concatenatedStereo = false;
    pairedSource = false;
    startReaderLocked();
    return true;
}

bool Calibrator::sourceOpenLocked() const { return capture && capture->isOpened(); }

// A reader ends by itself once its capture reports itself closed; an open waits for that before
// it touches what the reader reads.
void Calibrator::awaitReaderEndLocked() {
    while (readerRunning) std::this_thread::sleep_for(CLOSE_POLL);
}

// The stop request of the last close is cleared only now, with no reader running, so the new
// reader delivers frames. readerRunning is set before the thread starts: a close that comes at
// once still waits for it.
void Calibrator::startReaderLocked() {
    stopRequested = false;
    readerRunning = true;
    readerThread = std::thread(&Calibrator::cameraReader, this);
    readerThread.detach();
    if (previewEnabled && !previewWindowOpen) {
        PreviewWindow::create();
        previewWindowOpen = true;
    }
}

// ---------------------------------------------------------------------------------------------
// Closing

void Calibrator::CloseNativeCamera() {
    std::lock_guard<std::mutex> lock(sourceMutex);
    if (!capture) return;
    if (!capture->isOpened()) {
        Log::error("Can't close native camera. Native camera is not opened.");
        return;
    }
    releaseSourceLocked("Waiting for camera thread to finish", "Release camera");
    destroyPreviewWindowLocked();
    Log::debug("Camera closed");
}

void Calibrator::CloseStereoNativeCamera() {
    std::lock_guard<std::mutex> lock(sourceMutex);
    if (!capture || !capture->isOpened()) {
        Log::error("Can't close left native camera. Left camera is not opened.");
    } else {
        releaseSourceLocked("Waiting for camera thread to finish", "Release left camera");
        Log::debug("Left camera closed");
    }
    if (captureRight && captureRight->isOpened()) {
        Log::debug("Release right camera");
        captureRight->release();
        Log::debug("Right camera closed");
    } else {
        Log::error("Can't close right native camera. Right camera is not opened.");
    }
    destroyPreviewWindowLocked();
}

void Calibrator::CloseFFmpegContent() {
    std::lock_guard<std::mutex> lock(sourceMutex);
    if (!capture) return;
    if (!capture->isOpened()) {
        Log::error("Can't close FFmpeg content. FFmpeg content is not opened.");
        return;
    }
    releaseSourceLocked("Waiting for FFmpeg content thread to finish", "Release FFmpeg content");
    destroyPreviewWindowLocked();
    Log::debug("FFmpeg content closed");
}

void Calibrator::CloseGstreamerPipe() {
    std::lock_guard<std::mutex> lock(sourceMutex);
    if (!capture) return;
    if (!capture->isOpened()) {
        Log::error("Can't close gstreamer pipe. Pipe is not opened.");
        return;
    }
    releaseSourceLocked("Waiting for gstreamer pipe thread to finish", "Release gstreamer pipe");
    destroyPreviewWindowLocked();
    Log::debug("Gstreamer pipe closed");
}

// The stop request stays set until the next reader starts.
void Calibrator::releaseSourceLocked(char const* waiting, char const* release) {
    stopRequested = true;
    Log::trace("%s", waiting);
    awaitReaderEndLocked();
    Log::debug("%s", release);
    capture->release();
}

void Calibrator::destroyPreviewWindowLocked() {
    if (!previewEnabled || !previewWindowOpen) return;
    previewWindowOpen = false;
    PreviewWindow::destroy();
}

// Stops a reader still running and releases both captures, quietly; a preview window this
// calibrator made goes too.
void Calibrator::closeSourceForDestruction() {
    std::lock_guard<std::mutex> lock(sourceMutex);
    stopRequested = true;
    awaitReaderEndLocked();
    if (capture) capture->release();
    if (captureRight) captureRight->release();
    if (previewWindowOpen) {
        previewWindowOpen = false;
        PreviewWindow::destroy();
    }
}

// ---------------------------------------------------------------------------------------------
// Preview switch

void Calibrator::OpenPreview() {
    std::lock_guard<std::mutex> lock(sourceMutex);
    if (previewEnabled) return;
    previewEnabled = true;
    if (!previewWindowOpen) {
        previewWindowOpen = true;
        PreviewWindow::create();
    }
}

void Calibrator::ClosePreview() {
    std::lock_guard<std::mutex> lock(sourceMutex);
    if (!previewEnabled) return;
    previewEnabled = false;
    if (previewWindowOpen) {
        previewWindowOpen = false;
        PreviewWindow::destroy();
    }
}

// ---------------------------------------------------------------------------------------------
// Text

void Calibrator::split(std::string const& text, char delimiter, std::vector<std::string>& parts) {
    SourceOptions::split(text, delimiter, parts);
}

std::vector<std::string> Calibrator::split(std::string const& text, char delimiter) {
    std::vector<std::string> parts;
    SourceOptions::split(text, delimiter, parts);
    return parts;
}
