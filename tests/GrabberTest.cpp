// Pushed frames, Base64 JPEG text and BGR matrices, processed on the pushing thread or on the
// grabber threads, seen through a Java listener in an in-process VM.
#include "Calibrator.h"
#include "CalibratorTestPeer.h"
#include "Eventually.h"
#include "Log.h"
#include "PoseModelFiles.h"
#include "RecordingListener.h"
#include "RenderedVideo.h"
#include "SampleFrames.h"
#include "ScopedLogLevel.h"
#include "StdoutRecorder.h"
#include "TestJavaVM.h"
#include "base64.h"

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace {

using testsupport::jniEnv;
using testsupport::RecordingListener;

enum class Kind { Base64, Matrix };

std::string kindName(Kind kind) { return kind == Kind::Base64 ? "Base64" : "Matrix"; }

std::string toBase64Jpeg(cv::Mat const& frame) {
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", frame, bytes, {cv::IMWRITE_JPEG_QUALITY, 95});
    return base64_encode(bytes.data(), static_cast<unsigned>(bytes.size()));
}

cv::Mat plainFrame(int shade) { return cv::Mat(480, 640, CV_8UC3, cv::Scalar(shade, 255 - shade, 128)); }

// The blue level of a delivered JPEG, which tells the plain frames apart.
int blueOf(std::vector<unsigned char> const& jpeg) {
    const cv::Mat image = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    return image.empty() ? -1 : static_cast<int>(cv::mean(image)[0] + 0.5);
}

// A 640 x 480 video with the sheet in every frame, written once for the program.
std::string const& targetVideo() {
    static const testsupport::ScratchDirectory directory;
    static const std::string path = [] {
        const std::string file = directory.file("target.avi");
        testsupport::writeVideo(
            file, {testsupport::webcamFrame(3), testsupport::webcamFrame(4), testsupport::webcamFrame(5)});
        return file;
    }();
    return path;
}

class Grabbers : public ::testing::Test {
protected:
    testsupport::ScopedLogLevel const restored{Log::LOG_LEVEL};  // a test may change the level
    void SetUp() override {
        // OpenCV's own worker pool synchronises inside a library ThreadSanitizer cannot see.
        cv::setNumThreads(0);
        env = jniEnv();
        calibrator->RegisterJavaVM(env);
        ASSERT_TRUE(calibrator->RegisterCalibrationListener(env, recorder.object(), 1, 0, 0));
    }
    void TearDown() override {
        recorder.openGate();  // lets a held grabber end, whatever failed
        calibrator.reset();
        EXPECT_FALSE(testsupport::javaExceptionPending());
    }

    void push(Kind kind, cv::Mat const& frame, int frameTag = 0, JNIEnv* pushingEnv = nullptr) {
        JNIEnv* from = pushingEnv != nullptr ? pushingEnv : env;
        if (kind == Kind::Base64) {
            std::string text = toBase64Jpeg(frame);
            calibrator->NextFrameJpegB64(text, frameTag, from, false);
        } else {
            cv::Mat copy = frame.clone();
            calibrator->NextFrameRGB(copy, frameTag, from, false);
        }
    }
    void openGrabber(Kind kind) {
        kind == Kind::Base64 ? calibrator->OpenJpegB64FrameGrabber() : calibrator->OpenRGBFrameGrabber();
    }
    void closeGrabber(Kind kind) {
        kind == Kind::Base64 ? calibrator->CloseJpegB64FrameGrabber() : calibrator->CloseRGBFrameGrabber();
    }
    // The frames the grabber of the kind dropped by design so far: by its busy flag, in its slot.
    struct Drops {
        std::uint64_t busy, slot;
    };
    Drops drops(Kind kind) {
        if (kind == Kind::Base64) {
            auto const counts = CalibratorTestPeer::jpegGrabber(*calibrator).drops();
            return {counts.busy, counts.slot};
        }
        auto const counts = CalibratorTestPeer::rgbGrabber(*calibrator).drops();
        return {counts.busy, counts.slot};
    }
    void waitForGrabberThreads(Kind kind) {
        kind == Kind::Base64 ? CalibratorTestPeer::jpegGrabber(*calibrator).waitUntilEnded()
                             : CalibratorTestPeer::rgbGrabber(*calibrator).waitUntilEnded();
    }
    // Destroys the calibrator, which waits for its grabber threads, with the log captured.
    std::string destroy() {
        testing::internal::CaptureStdout();
        calibrator.reset();
        return testing::internal::GetCapturedStdout();
    }

    JNIEnv* env = nullptr;
    RecordingListener recorder;
    std::unique_ptr<Calibrator> calibrator =
        std::make_unique<Calibrator>(cv::Size(4, 11), 0.02f, Calibrator::MONOCULAR, 640, 480);
};

class GrabberKinds : public Grabbers, public ::testing::WithParamInterface<Kind> {};

INSTANTIATE_TEST_SUITE_P(Both, GrabberKinds, ::testing::Values(Kind::Base64, Kind::Matrix),
                         [](const ::testing::TestParamInfo<Kind>& info) { return kindName(info.param); });

// Without a grabber the pushing thread detects, draws and delivers.
TEST_P(GrabberKinds, PushWithoutGrabberIsProcessedOnThePushingThread) {
    push(GetParam(), testsupport::webcamFrame(0));
    ASSERT_EQ(recorder.count(), 1);
    EXPECT_EQ(recorder.thread(0), "main");
    EXPECT_TRUE(calibrator->IsDetected());
    EXPECT_EQ(recorder.status(0), calibrator->GetStatus_Oxa());
    const cv::Mat delivered = cv::imdecode(recorder.frame(0), cv::IMREAD_COLOR);
    EXPECT_EQ(delivered.size(), cv::Size(640, 480));
}

// The grabber thread processes the frame; its lines frame its life.
TEST_P(GrabberKinds, GrabberProcessesPushesOnItsThread) {
    bool const base64 = GetParam() == Kind::Base64;
    testing::internal::CaptureStdout();
    openGrabber(GetParam());
    openGrabber(GetParam());  // a second open starts nothing
    push(GetParam(), testsupport::webcamFrame(1), 17);
    ASSERT_TRUE(recorder.awaitCount(1));
    std::string log = testing::internal::GetCapturedStdout();
    log += destroy();

    EXPECT_EQ(recorder.thread(0), base64 ? "Base64 JPEG grabber" : "RGB frame grabber");
    const std::string started =
        base64 ? "INFO  : Base64 JPEG grabber started.\n" : "INFO  : RGB frame grabber started.\n";
    const std::string exited = base64 ? "INFO  : Base64 JPEG grabber exited.\n" : "INFO  : RGB frame grabber exited.\n";
    const std::string warning = base64 ? "" : "WARN  : Frame grabber already running.\n";
    // The thread's started line and the second open's warning come in either order.
    EXPECT_EQ(log.size(), warning.size() + started.size() + exited.size()) << log;
    EXPECT_EQ(testsupport::occurrences(log, started), 1u) << log;
    EXPECT_EQ(log.rfind(exited), log.size() - exited.size()) << log;
    if (!base64) {
        EXPECT_EQ(testsupport::occurrences(log, warning), 1u) << log;
    }
    EXPECT_EQ(recorder.count(), 1);
}

// While the grabber is busy with a frame, pushes only fill its slot: the newest waiting frame wins.
TEST_P(GrabberKinds, OnlyTheNewestWaitingFrameIsProcessed) {
    recorder.closeGate();
    openGrabber(GetParam());
    push(GetParam(), plainFrame(10), 1);
    ASSERT_TRUE(recorder.awaitCount(1));  // the grabber holds the first frame at the gate
    push(GetParam(), plainFrame(100), 2);
    push(GetParam(), plainFrame(200), 3);
    EXPECT_EQ(drops(GetParam()).slot, 1u);  // frame 2, replaced by frame 3
    EXPECT_EQ(drops(GetParam()).busy, 0u);
    recorder.openGate();
    ASSERT_TRUE(recorder.awaitCount(2));
    destroy();

    ASSERT_EQ(recorder.count(), 2);
    EXPECT_NEAR(blueOf(recorder.frame(0)), 10, 3);
    EXPECT_NEAR(blueOf(recorder.frame(1)), 200, 3);
}

// Without a grabber, a push that arrives while another of its kind is processed is dropped at once.
TEST_P(GrabberKinds, PushWhileOneIsProcessedIsDroppedAtOnce) {
    recorder.closeGate();
    std::thread first([&] { push(GetParam(), plainFrame(10), 1, jniEnv()); });
    ASSERT_TRUE(recorder.awaitCount(1));
    push(GetParam(), plainFrame(200), 2);  // would wait at the gate if it were processed
    EXPECT_EQ(recorder.count(), 1);
    EXPECT_EQ(drops(GetParam()).busy, 1u);
    EXPECT_EQ(drops(GetParam()).slot, 0u);
    recorder.openGate();
    first.join();

    push(GetParam(), plainFrame(100), 3);  // the busy flag is free again
    ASSERT_EQ(recorder.count(), 2);
    EXPECT_NEAR(blueOf(recorder.frame(1)), 100, 3);
}

TEST_P(GrabberKinds, ClosingTheGrabberDiscardsTheWaitingFrame) {
    recorder.closeGate();
    openGrabber(GetParam());
    push(GetParam(), plainFrame(10), 1);
    ASSERT_TRUE(recorder.awaitCount(1));
    push(GetParam(), plainFrame(200), 2);  // waits in the slot
    closeGrabber(GetParam());
    recorder.openGate();
    waitForGrabberThreads(GetParam());
    EXPECT_EQ(drops(GetParam()).slot, 1u);  // emptied as the thread ended
    destroy();
    ASSERT_EQ(recorder.count(), 1);
    EXPECT_NEAR(blueOf(recorder.frame(0)), 10, 3);
}

// An open right after a close, while the closed grabber's thread still processes its frame, does
// not take the frame that was waiting at the close. Until that thread has let go of the busy flag
// a new frame is dropped by design, so the new one is pushed again until it comes through.
TEST_P(GrabberKinds, FrameWaitingAtACloseIsNotProcessedAfterAQuickReopen) {
    recorder.closeGate();
    openGrabber(GetParam());
    push(GetParam(), plainFrame(10), 1);
    ASSERT_TRUE(recorder.awaitCount(1));   // the first thread is held at the gate
    push(GetParam(), plainFrame(100), 2);  // waits in the slot
    closeGrabber(GetParam());
    openGrabber(GetParam());
    EXPECT_EQ(drops(GetParam()).slot, 1u);  // emptied by the new open
    recorder.openGate();
    bool delivered = false;
    for (int attempt = 0; attempt < 300 && !delivered; ++attempt) {
        push(GetParam(), plainFrame(200), 3);
        delivered = recorder.awaitCount(2, 100);
    }
    ASSERT_TRUE(delivered);
    destroy();
    ASSERT_GE(recorder.count(), 2);  // a repeated push may also have come through
    for (int i = 1; i < recorder.count(); ++i) EXPECT_NEAR(blueOf(recorder.frame(i)), 200, 3) << i;
}

// After a close the pushing thread processes again; an open after that runs a grabber again.
TEST_P(GrabberKinds, CloseAndOpenAgain) {
    openGrabber(GetParam());
    push(GetParam(), plainFrame(10));
    ASSERT_TRUE(recorder.awaitCount(1));
    closeGrabber(GetParam());
    CalibratorTestPeer::waitForClosedGrabbers(*calibrator);  // else the ending grabber may still be busy
    push(GetParam(), plainFrame(100));
    ASSERT_EQ(recorder.count(), 2);
    EXPECT_EQ(recorder.thread(1), "main");

    openGrabber(GetParam());
    push(GetParam(), plainFrame(200));
    ASSERT_TRUE(recorder.awaitCount(3));
    EXPECT_NE(recorder.thread(2), "main");
    EXPECT_NEAR(blueOf(recorder.frame(2)), 200, 3);
}

// Bypassed frames are delivered as pushed: no detection, no overlay.
TEST_P(GrabberKinds, BypassDeliversFramesWithoutDetection) {
    calibrator->setBypassProcessing(true);
    const cv::Mat frame = testsupport::webcamFrame(2);
    push(GetParam(), frame);
    ASSERT_EQ(recorder.count(), 1);
    EXPECT_FALSE(calibrator->IsDetected());
    const cv::Mat pushed = GetParam() == Kind::Base64
                               ? cv::imdecode(
                                     [&] {
                                         std::vector<unsigned char> bytes;
                                         cv::imencode(".jpg", frame, bytes, {cv::IMWRITE_JPEG_QUALITY, 95});
                                         return bytes;
                                     }(),
                                     cv::IMREAD_COLOR)
                               : frame;
    std::vector<unsigned char> expected;
    cv::imencode(".jpg", pushed, expected, {cv::IMWRITE_JPEG_QUALITY, 70});
    EXPECT_EQ(recorder.frame(0), expected);

    calibrator->setBypassProcessing(false);
    push(GetParam(), frame);
    EXPECT_TRUE(calibrator->IsDetected());
    ASSERT_EQ(recorder.count(), 2);
    EXPECT_NE(recorder.frame(1), expected);
}

// An exception from onFrame on a grabber thread is cleared there; the next frame arrives.
TEST_P(GrabberKinds, ListenerExceptionOnTheGrabberThread) {
    recorder.throwFromNext(1);
    testing::internal::CaptureStdout();
    openGrabber(GetParam());
    push(GetParam(), plainFrame(10));
    ASSERT_TRUE(recorder.awaitCount(1));
    push(GetParam(), plainFrame(200));
    ASSERT_TRUE(recorder.awaitCount(2));
    std::string log = testing::internal::GetCapturedStdout();
    log += destroy();
    EXPECT_NE(log.find("ERROR : The listener's onFrame raised java.lang.IllegalStateException"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;  // no JNI call with the exception pending
}

// An OpenCV error while a grabber processes a frame is logged and the grabber goes on with the
// next one. A working size of 0 x 0 makes every detection fail in its resize.
TEST_P(GrabberKinds, OpenCvErrorOnTheGrabberThreadIsLoggedAndTheGrabberGoesOn) {
    calibrator = std::make_unique<Calibrator>(cv::Size(4, 11), 0.02f, Calibrator::MONOCULAR, 0, 0);
    auto waiting = [&] {
        return GetParam() == Kind::Base64 ? CalibratorTestPeer::base64FrameWaiting(*calibrator)
                                          : CalibratorTestPeer::matrixFrameWaiting(*calibrator);
    };
    testing::internal::CaptureStdout();
    openGrabber(GetParam());
    push(GetParam(), plainFrame(10));
    bool const firstTaken = testsupport::eventually([&] { return !waiting(); });
    push(GetParam(), plainFrame(200));  // cannot replace the first, which the grabber has taken
    bool const secondTaken = testsupport::eventually([&] { return !waiting(); });
    calibrator.reset();  // waits until the grabber has processed the second
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(firstTaken && secondTaken);

    const std::string failure = "ERROR : Processing a frame failed: ";
    const size_t first = log.find(failure);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(failure, first + 1), std::string::npos) << log;
    EXPECT_EQ(recorder.count(), 0);
}

// On the pushing thread the error reaches the caller; the busy flag does not stay set.
TEST_F(Grabbers, OpenCvErrorOnThePushingThreadReachesTheCallerAndFreesTheFlag) {
    cv::Mat unusable(480, 640, CV_64FC3, cv::Scalar::all(0.5));
    EXPECT_THROW(calibrator->NextFrameRGB(unusable, 0, env, false), cv::Exception);
    push(Kind::Matrix, plainFrame(200));
    EXPECT_EQ(recorder.count(), 1);
}

// An empty matrix is dropped, pushed directly or through the grabber.
TEST_F(Grabbers, EmptyMatrixIsDropped) {
    for (bool throughGrabber : {false, true}) {
        if (throughGrabber) calibrator->OpenRGBFrameGrabber();
        cv::Mat empty;
        EXPECT_NO_THROW(calibrator->NextFrameRGB(empty, 0, env, false));
        ASSERT_TRUE(testsupport::eventually([&] { return !CalibratorTestPeer::matrixFrameWaiting(*calibrator); }));
        push(Kind::Matrix, plainFrame(200));
        ASSERT_TRUE(recorder.awaitCount(throughGrabber ? 2 : 1));
    }
    destroy();
    EXPECT_EQ(recorder.count(), 2);
}

// Text that holds no image is dropped with one error line, pushed directly or through the
// grabber; nothing reaches detection or the listener.
TEST_F(Grabbers, Base64TextWithoutAnImageIsDropped) {
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", plainFrame(50), jpeg);
    const std::vector<std::string> texts = {
        "",                                             // no bytes
        "!AAAA",                                        // outside the alphabet at once
        "=",                                            // padding only
        "A",                                            // a character short of a byte
        "aGVsbG8gd29ybGQ=",                             // bytes, but no image
        base64_encode(jpeg.data(), 200).substr(0, 40),  // the start of a JPEG only
    };
    for (bool throughGrabber : {false, true}) {
        if (throughGrabber) calibrator->OpenJpegB64FrameGrabber();
        for (std::string const& text : texts) {
            SCOPED_TRACE(text + (throughGrabber ? " through the grabber" : ""));
            int const before = recorder.count();
            testing::internal::CaptureStdout();
            std::string copy = text;
            calibrator->NextFrameJpegB64(copy, 0, env, false);
            // A good frame after it, once the grabber has taken the text; it shows the grabber went on.
            ASSERT_TRUE(testsupport::eventually([&] { return !CalibratorTestPeer::base64FrameWaiting(*calibrator); }));
            push(Kind::Base64, plainFrame(200));
            ASSERT_TRUE(recorder.awaitCount(before + 1));
            const std::string log = testing::internal::GetCapturedStdout();
            EXPECT_EQ(recorder.count(), before + 1);
            EXPECT_NEAR(blueOf(recorder.frame(before)), 200, 3);
            if (!throughGrabber || !text.empty()) {  // the grabber ignores an empty slot
                EXPECT_NE(log.find("ERROR : Cannot convert B64 data to an image.\n"), std::string::npos) << log;
            }
        }
    }
    EXPECT_FALSE(calibrator->IsDetected());
}

// Bypassing applies to pushed frames only: the reader's frames are still detected.
TEST_F(Grabbers, BypassLeavesTheReaderDetecting) {
    calibrator->setBypassProcessing(true);
    push(Kind::Matrix, testsupport::webcamFrame(0));
    ASSERT_EQ(recorder.count(), 1);
    EXPECT_FALSE(calibrator->IsDetected());

    testing::internal::CaptureStdout();
    ASSERT_TRUE(calibrator->OpenFFmpegContent(targetVideo()));
    ASSERT_TRUE(recorder.awaitCount(4));  // the video's three frames
    calibrator->CloseFFmpegContent();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(recorder.thread(1), "Lensquire frame reader");
    EXPECT_TRUE(calibrator->IsDetected());
}

// Destruction with the reader and both grabbers running returns once all three have ended (a
// thread still running after it would show under AddressSanitizer).
TEST_F(Grabbers, DestructionStopsTheReaderAndBothGrabbers) {
    testing::internal::CaptureStdout();
    calibrator->OpenJpegB64FrameGrabber();
    calibrator->OpenRGBFrameGrabber();
    ASSERT_TRUE(calibrator->OpenFFmpegContent(targetVideo()));
    push(Kind::Matrix, plainFrame(10));
    push(Kind::Base64, plainFrame(20));
    ASSERT_TRUE(recorder.awaitCount(3));
    calibrator.reset();
    const std::string log = testing::internal::GetCapturedStdout();
    for (char const* line : {"INFO  : Base64 JPEG grabber exited.\n", "INFO  : RGB frame grabber exited.\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
}

// Destruction closes both grabbers, busy or with frames waiting, and waits for their threads;
// ASan sees any use of the calibrator after that.
TEST_F(Grabbers, DestructionStopsBothGrabbers) {
    calibrator->OpenJpegB64FrameGrabber();
    calibrator->OpenRGBFrameGrabber();
    recorder.closeGate();
    push(Kind::Matrix, plainFrame(10));
    push(Kind::Base64, plainFrame(20));
    ASSERT_TRUE(recorder.awaitCount(2));  // both grabbers are held at the gate
    push(Kind::Matrix, plainFrame(30));   // these wait in the slots
    push(Kind::Base64, plainFrame(40));

    std::string log;
    std::thread destroyer([&] { log = destroy(); });
    recorder.openGate();
    destroyer.join();
    EXPECT_NE(log.find("INFO  : Base64 JPEG grabber exited.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  : RGB frame grabber exited.\n"), std::string::npos) << log;
    EXPECT_GE(recorder.count(), 2);
    EXPECT_LE(recorder.count(), 4);
}

}  // namespace
