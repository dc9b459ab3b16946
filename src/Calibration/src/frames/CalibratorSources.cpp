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
#include <functional>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds CLOSE_LIMIT{Calibrator::CLOSE_LIMIT_MS};
constexpr std::chrono::milliseconds OPEN_LIMIT{Calibrator::OPEN_LIMIT_MS};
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

// FFmpeg's own limits for the open and for each read, so that a stalled stream ends its thread
// about when the open stops waiting for it.
std::function<bool(cv::VideoCapture&)> ffmpegOpener(std::string location, std::optional<int> startingFrame) {
    return [location = std::move(location), startingFrame](cv::VideoCapture& capture) {
        const std::vector<int> limits{cv::CAP_PROP_OPEN_TIMEOUT_MSEC, Calibrator::OPEN_LIMIT_MS,
                                      cv::CAP_PROP_READ_TIMEOUT_MSEC, Calibrator::OPEN_LIMIT_MS};
        if (!capture.open(location, cv::CAP_FFMPEG, limits)) return false;
        if (startingFrame) capture.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(*startingFrame));
        return capture.isOpened();
    };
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
// no location as a pipeline and build whatever elements it names. The opener keeps copies of its
// own, as it may outlive the calibrator.
bool Calibrator::OpenFFmpegContent(std::string const& content) {
    const SourceOptions::Content parsed = SourceOptions::parseContent(content);
    return openOnReader(ffmpegOpener(parsed.location, parsed.startingFrame), "FFmpeg content is already opened.",
                        "Could not open content " + content);
}

bool Calibrator::OpenFFmpegContent(std::string const& location, int startingFrame) {
    if (startingFrame < 0) {
        Log::error("Could not open content %s: the starting frame %d is negative.", location.c_str(), startingFrame);
        return false;
    }
    return openOnReader(ffmpegOpener(location, startingFrame), "FFmpeg content is already opened.",
                        "Could not open content " + location);
}

bool Calibrator::OpenGstreamerPipe(std::string pipeline) {
    auto opener = [pipeline](cv::VideoCapture& capture) { return capture.open(pipeline, cv::CAP_GSTREAMER); };
    return openOnReader(opener, "Gstreamer pipe is already opened.", "Could not open pipe " + pipeline);
}

// The open runs on the reader, so that a source that never answers (a stalled server, a pipeline
// that never prerolls) holds up only its own thread: the wait here ends at OPEN_LIMIT, or at once
// when a close or the destruction stops the reader. The preview window waits for the open.
bool Calibrator::openOnReader(std::function<bool(cv::VideoCapture&)> opener, char const* alreadyOpened,
                              std::string const& failure) {
    std::shared_ptr<ReaderSession> session;
    {
        std::lock_guard<std::mutex> lock(sourceMutex);
        ensureCapture(capture);
        if (sourceOpenLocked()) {
            Log::error("%s", alreadyOpened);
            return false;
        }
        if (retiring) return false;  // a deletion has begun; nothing is opened for it
        concatenatedStereo = false;  // a camera opened earlier may have been a concatenated one
        pairedSource = false;
        startReaderLocked(std::move(opener));
        session = reader;
    }
    switch (session->awaitOpen(OPEN_LIMIT)) {
        case ReaderSession::OpenOutcome::OPENED: {
            std::lock_guard<std::mutex> lock(sourceMutex);
            if (reader == session && previewEnabled && !previewWindowOpen) {
                PreviewWindow::create();
                previewWindowOpen = true;
            }
            return true;
        }
        case ReaderSession::OpenOutcome::STOPPED:
            Log::info("The source was closed before it had opened.");
            return false;
        case ReaderSession::OpenOutcome::TIMED_OUT: {
            std::lock_guard<std::mutex> lock(sourceMutex);
            if (reader == session) {
                bool onReader = false;
                stopReaderLocked(onReader, false);
            }
            Log::warn("The source did not open within %d ms; its reader releases it once the open returns.",
                      OPEN_LIMIT_MS);
            break;
        }
        case ReaderSession::OpenOutcome::FAILED:
            session->awaitEnd(CLOSE_LIMIT);  // the reader ends at once after a failed open
            break;
    }
    Log::error("%s", failure.c_str());
    return false;
}

void Calibrator::beginRetirement() {
    retiring = true;
    jpegGrabber.close();
    rgbGrabber.close();
    std::lock_guard<std::mutex> lock(sourceMutex);
    if (reader) reader->requestStop(false);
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
void Calibrator::startReaderLocked(std::function<bool(cv::VideoCapture&)> opener) {
    auto session = std::make_shared<ReaderSession>();
    session->opening = static_cast<bool>(opener);
    session->opener = std::move(opener);
    session->left = std::move(capture);
    session->right = captureRight;
    session->pair = pairedSource && session->right && session->right->isOpened();
    session->concatenated = concatenatedStereo;
    session->splitSelect = splitSelect;
    capture = std::make_unique<cv::VideoCapture>();
    stopRequested = false;
    reader = session;
    bool const opensItself = session->opening;
    std::thread(&Calibrator::cameraReader, this, std::move(session), javaListener.vm()).detach();
    if (!opensItself && previewEnabled && !previewWindowOpen) {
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
        if (session.stillOpening()) {
            Log::debug("The source had not opened yet; its reader releases it once the open returns.");
        } else {
            Log::warn("The source answered no read within %d ms; its reader releases it once the read returns.",
                      CLOSE_LIMIT_MS);
        }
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
