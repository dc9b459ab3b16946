// Pushes of both kinds from several threads while the grabbers open and close, a reader runs on a
// video and the caller adds and resets snapshots; then destruction. Run under ThreadSanitizer and
// AddressSanitizer, this shows races, leaks and threads that outlive their calibrator.
#include "Calibrator.h"
#include "CalibratorTestPeer.h"
#include "Log.h"
#include "PoseModelFiles.h"
#include "RecordingListener.h"
#include "RenderedVideo.h"
#include "SampleFrames.h"
#include "ScopedLogLevel.h"
#include "StartGate.h"
#include "TestJavaVM.h"
#include "base64.h"

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace {

std::string toBase64Jpeg(cv::Mat const& frame) {
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", frame, bytes);
    return base64_encode(bytes.data(), static_cast<unsigned>(bytes.size()));
}

TEST(GrabberStress, PushesGrabbersReaderAndCallerTogetherThenDestruction) {
    // OpenCV's own worker pool synchronises inside a library ThreadSanitizer cannot see.
    cv::setNumThreads(0);
    testsupport::ScopedLogLevel const errorsOnly(Log::LEVEL_ERROR);
    testsupport::ScratchDirectory directory;
    const std::string video = directory.file("target.avi");
    testsupport::writeVideo(video, {testsupport::webcamFrame(0), testsupport::webcamFrame(1)});

    std::vector<cv::Mat> frames;
    for (size_t pose : {2, 5, 8}) frames.push_back(testsupport::webcamFrame(pose));
    frames.push_back(testsupport::blankWebcamFrame());
    std::vector<std::string> texts;
    for (cv::Mat const& frame : frames) texts.push_back(toBase64Jpeg(frame));
    texts.push_back("no image");

    JNIEnv* env = testsupport::jniEnv();
    testsupport::RecordingListener recorder;
    auto calibrator = std::make_unique<Calibrator>(cv::Size(4, 11), 0.02f, Calibrator::MONOCULAR, 640, 480);
    calibrator->RegisterJavaVM(env);
    ASSERT_TRUE(calibrator->RegisterCalibrationListener(env, recorder.object(), 0, 0, 0));
    ASSERT_TRUE(calibrator->OpenFFmpegContent(video));

    int const rounds = 30;
    testsupport::StartGate gate(6);
    std::atomic<int> running{5};
    auto base64Pusher = [&](int offset) {
        JNIEnv* threadEnv = testsupport::jniEnv();
        gate.arriveAndWait();
        for (int i = 0; i < rounds; ++i) {
            std::string text = texts[(i + offset) % texts.size()];
            calibrator->NextFrameJpegB64(text, i, threadEnv, false);
            std::this_thread::yield();
        }
        --running;
    };
    auto matrixPusher = [&](int offset) {
        gate.arriveAndWait();
        for (int i = 0; i < rounds; ++i) {
            cv::Mat frame = frames[(i + offset) % frames.size()].clone();
            calibrator->NextFrameRGB(frame, i, nullptr, false);  // no JNI here: warned once, not delivered
            std::this_thread::yield();
        }
        --running;
    };
    std::thread pushers[] = {std::thread(base64Pusher, 0), std::thread(base64Pusher, 2), std::thread(matrixPusher, 1),
                             std::thread(matrixPusher, 3)};
    std::thread switcher([&] {
        gate.arriveAndWait();
        for (int i = 0; i < rounds; ++i) {
            if (i % 2 == 0) {
                calibrator->OpenJpegB64FrameGrabber();
                calibrator->OpenRGBFrameGrabber();
            } else {
                calibrator->CloseJpegB64FrameGrabber();
                calibrator->CloseRGBFrameGrabber();
            }
            calibrator->setBypassProcessing(i % 3 == 0);
            if (i % 10 == 5) {
                calibrator->CloseFFmpegContent();
                calibrator->OpenFFmpegContent(video);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // lets frames pass between switches
        }
        calibrator->OpenJpegB64FrameGrabber();
        calibrator->OpenRGBFrameGrabber();
        --running;
    });
    gate.arriveAndWait();
    for (int i = 0; running > 0; ++i) {
        calibrator->AddPoints();
        if (i % 7 == 0) calibrator->Reset();
        calibrator->GetStatus_Oxa();
        std::this_thread::yield();
    }
    for (std::thread& pusher : pushers) pusher.join();
    switcher.join();

    // Only the caller adds, and it has stopped: the count and the status agree.
    int const count = calibrator->GetNumberOfRecords();
    EXPECT_EQ(calibrator->GetStatus(), count >= 5 ? Calibrator::STATUS_READY : Calibrator::STATUS_NOT_READY);

    // Destruction with the reader and both grabbers still running.
    std::string text = texts[0];
    calibrator->NextFrameJpegB64(text, 0, env, false);
    calibrator.reset();

    EXPECT_GT(recorder.count(), 0);
    EXPECT_FALSE(testsupport::javaExceptionPending());
}

}  // namespace
