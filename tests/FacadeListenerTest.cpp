// Pushed frames through the facade to a Java listener in an in-process VM.
#include "Calibration.h"
#include "Eventually.h"
#include "JpegQuality.h"
#include "RecordingListener.h"
#include "SampleFrames.h"
#include "ScopedLogLevel.h"
#include "TestJavaVM.h"
#include "base64.h"

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

using testsupport::jniEnv;
using testsupport::RecordingListener;

std::string jpegB64(cv::Mat const& frame) {
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", frame, bytes, {cv::IMWRITE_JPEG_QUALITY, 90});
    return base64_encode(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

class FacadeListener : public ::testing::Test {
protected:
    void SetUp() override {
        // OpenCV's worker pool synchronises inside a library ThreadSanitizer cannot see.
        cv::setNumThreads(0);
        Calibration::SetLogLevel(1);
        env = jniEnv();
        id = Calibration::NewCalibrator(4, 11, 0.02f, Calibrator::MONOCULAR, 640, 480);
        Calibration::RegisterJavaVM(id, env);
        Calibration::RegisterCalibrationListener(id, env, recorder.object(), 1, 0, 0);
    }
    void TearDown() override {
        testsupport::ScopedLogLevel const silent(0);
        Calibration::DeleteCalibrator(id);
        EXPECT_FALSE(testsupport::javaExceptionPending());
    }

    testsupport::ScopedLogLevel const restored{Log::LOG_LEVEL};  // SetUp quiets the log
    JNIEnv* env = nullptr;
    RecordingListener recorder;
    int id = -1;
};

// The Base64 detection's quality is the facade's own; the listener's frames keep quality 70.
TEST_F(FacadeListener, ListenerFramesKeepTheirQualityWhateverTheTextDetectionUses) {
    const cv::Mat frame = testsupport::webcamFrame(5);
    std::string text = jpegB64(frame);
    ASSERT_TRUE(Calibration::DetectPattern(id, text, 95));
    EXPECT_EQ(testsupport::jpegQuality(base64_decode(text)), 95);

    cv::Mat pushed = frame.clone();
    Calibration::NextFrameRGB(id, pushed, 1, env);  // no grabber runs: delivered on this thread
    std::string pushedText = jpegB64(frame);
    Calibration::NextFrameJpegB64(id, pushedText, 2, env);
    ASSERT_EQ(recorder.count(), 2);
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(testsupport::jpegQuality(recorder.frame(call)), 70) << call;
        EXPECT_EQ(cv::imdecode(recorder.frame(call), cv::IMREAD_COLOR).size(), cv::Size(640, 480));
    }
    EXPECT_EQ(recorder.status(1), Calibration::GetStatus_Oxa(id));

    std::string again = jpegB64(frame);
    ASSERT_TRUE(Calibration::DetectPattern(id, again, 40));
    EXPECT_EQ(testsupport::jpegQuality(base64_decode(again)), 40);
}

// With the grabbers open, pushed frames reach the listener from the grabbers' threads.
TEST_F(FacadeListener, GrabbersDeliverOnTheirOwnThreads) {
    const cv::Mat frame = testsupport::webcamFrame(6);
    Calibration::OpenRGBFrameGrabber(id);
    cv::Mat pushed = frame.clone();
    Calibration::NextFrameRGB(id, pushed, 1, env);
    ASSERT_TRUE(recorder.awaitCount(1));
    Calibration::CloseRGBFrameGrabber(id);

    Calibration::OpenJpegB64FrameGrabber(id);
    std::string text = jpegB64(frame);
    Calibration::NextFrameJpegB64(id, text, 2, env);
    ASSERT_TRUE(recorder.awaitCount(2));
    Calibration::CloseJpegB64FrameGrabber(id);

    cv::Mat direct = frame.clone();
    Calibration::NextFrameRGB(id, direct, 3, env);
    ASSERT_EQ(recorder.count(), 3);
    EXPECT_NE(recorder.thread(0), recorder.thread(2));
    EXPECT_NE(recorder.thread(1), recorder.thread(2));
    EXPECT_TRUE(Calibration::IsDetected(id));
}

// A grabber thread held inside the listener: the deletion removes the identifier at once and
// returns once the thread has left the calibrator.
TEST_F(FacadeListener, DeletionWhileTheListenerHoldsAGrabberThread) {
    Calibration::OpenRGBFrameGrabber(id);
    recorder.closeGate();
    cv::Mat pushed = testsupport::webcamFrame(7);
    Calibration::NextFrameRGB(id, pushed, 1, env);
    ASSERT_TRUE(recorder.awaitCount(1));  // the grabber thread waits at the gate

    std::atomic<bool> deletionReturned{false};
    auto deletion = std::async(std::launch::async, [&] {
        const bool deleted = Calibration::DeleteCalibrator(id);
        deletionReturned = true;
        return deleted;
    });
    Calibration::SetLogLevel(0);
    EXPECT_TRUE(testsupport::eventually([&] { return !Calibration::exist(id); }));
    EXPECT_FALSE(deletionReturned.load());
    recorder.openGate();
    ASSERT_EQ(deletion.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(deletion.get());
    EXPECT_EQ(recorder.count(), 1);
}

}  // namespace
