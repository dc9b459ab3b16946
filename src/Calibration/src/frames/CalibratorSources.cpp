// Calibrator frame sources: opening and closing the captures the reader thread reads, and the
// preview switch.
#include "Calibrator.h"

#include "Log.h"
#include "frames/OwnThread.h"
#include "frames/PreviewWindow.h"
#include "frames/ReaderSession.h"
#include "frames/SourceOptions.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds CLOSE_LIMIT{Calibrator::CLOSE_LIMIT_MS};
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

void ensureCapture(std::shared_ptr<cv::VideoCapture>& capture) {
    if (!capture) capture = std::make_shared<cv::VideoCapture>();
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
    if (sourceOpenLocked() || capture->isOpened()) {
        Log::error("Native left camera is already opened.");
        return false;
    }
    if (captureRight->isOpened()) {
        Log::error("Native right camera is already opened.");
        return false;
    }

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

// A reader ends by itself once its capture reports itself closed; its source is no longer open then.
bool Calibrator::sourceOpenLocked() const { return reader && !reader->hasEnded(); }

bool Calibrator::readerActive() {
    std::lock_guard<std::mutex> lock(sourceMutex);
    return sourceOpenLocked();
}

bool Calibrator::readerIdleAfterFrames() {
    std::lock_guard<std::mutex> lock(sourceMutex);
    return reader && reader->idleAfterFrames();
}

bool Calibrator::runsOnOwnThread() const {
    void const* owner = OwnThread::owner();
    return owner != nullptr && (owner == this || owner == &jpegGrabber || owner == &rgbGrabber);
}

// The opened captures go to the new reader's session; the calibrator keeps empty ones for the next
// open. A reader stopped earlier may still finish its last frame beside the new one: it reads only
// its own session. The stop request of the last close is cleared only now, so pushed frames are
// previewed again.
void Calibrator::startReaderLocked() {
    auto session = std::make_shared<ReaderSession>();
    session->left = std::move(capture);
    session->right = captureRight;
    session->pair = pairedSource && session->right && session->right->isOpened();
    session->concatenated = concatenatedStereo;
    session->splitSelect = splitSelect;
    capture = std::make_unique<cv::VideoCapture>();
    stopRequested = false;
    reader = session;
    std::thread(&Calibrator::cameraReader, this, std::move(session), javaListener.vm()).detach();
    if (previewEnabled && !previewWindowOpen) {
        PreviewWindow::create();
        previewWindowOpen = true;
    }
}

std::shared_ptr<ReaderSession> Calibrator::stopReaderLocked(bool& onReader, bool withRight) {
    stopRequested = true;
    std::shared_ptr<ReaderSession> session = std::move(reader);
    onReader = session->requestStop(withRight);
    return session;
}

// ---------------------------------------------------------------------------------------------
// Closing. Each close stops the reader and takes the preview window down under sourceMutex, then
// waits for the reader without any lock, so a listener on the reader may call the calibrator (a
// close, the preview switch) meanwhile.

void Calibrator::awaitStoppedReader(ReaderSession& session, bool onReader, char const* waiting, char const* release) {
    Log::trace("%s", waiting);
    if (!onReader && !session.awaitEnd(CLOSE_LIMIT)) {
        Log::warn("The source answered no read within %d ms; its reader releases it once the read returns.",
                  CLOSE_LIMIT_MS);
    }
    Log::debug("%s", release);
}

void Calibrator::CloseNativeCamera() {
    std::shared_ptr<ReaderSession> session;
    bool onReader = false;
    {
        std::lock_guard<std::mutex> lock(sourceMutex);
        if (!capture) return;
        if (!sourceOpenLocked()) {
            Log::error("Can't close native camera. Native camera is not opened.");
            return;
        }
        session = stopReaderLocked(onReader, false);
        destroyPreviewWindowLocked();
    }
    awaitStoppedReader(*session, onReader, "Waiting for camera thread to finish", "Release camera");
    Log::debug("Camera closed");
}

void Calibrator::CloseStereoNativeCamera() {
    std::shared_ptr<ReaderSession> session;
    bool onReader = false;
    bool rightOpen = false;  // released by the reader as it ends, or here when no reader reads it
    {
        std::lock_guard<std::mutex> lock(sourceMutex);
        if (sourceOpenLocked()) session = stopReaderLocked(onReader, true);
        if (session && session->pair) {
            rightOpen = true;
        } else if (captureRight && captureRight->isOpened()) {  // left open by a single-camera close
            rightOpen = true;
            captureRight->release();
        }
        destroyPreviewWindowLocked();
    }
    if (!session) {
        Log::error("Can't close left native camera. Left camera is not opened.");
    } else {
        awaitStoppedReader(*session, onReader, "Waiting for camera thread to finish", "Release left camera");
        Log::debug("Left camera closed");
    }
    if (rightOpen) {
        Log::debug("Release right camera");
        Log::debug("Right camera closed");
    } else {
        Log::error("Can't close right native camera. Right camera is not opened.");
    }
}

void Calibrator::CloseFFmpegContent() {
    std::shared_ptr<ReaderSession> session;
    bool onReader = false;
    {
        std::lock_guard<std::mutex> lock(sourceMutex);
        if (!capture) return;
        if (!sourceOpenLocked()) {
            Log::error("Can't close FFmpeg content. FFmpeg content is not opened.");
            return;
        }
        session = stopReaderLocked(onReader, false);
        destroyPreviewWindowLocked();
    }
    awaitStoppedReader(*session, onReader, "Waiting for FFmpeg content thread to finish", "Release FFmpeg content");
    Log::debug("FFmpeg content closed");
}

void Calibrator::CloseGstreamerPipe() {
    std::shared_ptr<ReaderSession> session;
    bool onReader = false;
    {
        std::lock_guard<std::mutex> lock(sourceMutex);
        if (!capture) return;
        if (!sourceOpenLocked()) {
            Log::error("Can't close gstreamer pipe. Pipe is not opened.");
            return;
        }
        session = stopReaderLocked(onReader, false);
        destroyPreviewWindowLocked();
    }
    awaitStoppedReader(*session, onReader, "Waiting for gstreamer pipe thread to finish", "Release gstreamer pipe");
    Log::debug("Gstreamer pipe closed");
}

void Calibrator::destroyPreviewWindowLocked() {
    if (!previewEnabled || !previewWindowOpen) return;
    previewWindowOpen = false;
    PreviewWindow::destroy();
}

// Stops a reader still running, quietly; a preview window this calibrator made goes too. Returns
// once the reader can no longer touch the calibrator: it has ended, or it is stopped outside a frame
// (a read the source does not answer, left to it after CLOSE_LIMIT).
void Calibrator::closeSourceForDestruction() {
    std::shared_ptr<ReaderSession> session;
    bool onReader = false;
    {
        std::lock_guard<std::mutex> lock(sourceMutex);
        if (reader) session = stopReaderLocked(onReader, true);
        if (captureRight && !(session && session->right == captureRight)) captureRight->release();
        capture.reset();
        captureRight.reset();
        if (previewWindowOpen) {
            previewWindowOpen = false;
            PreviewWindow::destroy();
        }
    }
    if (!session || onReader) return;
    session->awaitEnd(CLOSE_LIMIT);
    session->awaitLeft();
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
