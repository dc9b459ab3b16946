// Frames the reader delivers to a Java listener in an in-process VM: which frames, from which
// thread, after reopening.
#include "Calibrator.h"
#include "CalibratorTestPeer.h"
#include "Log.h"
#include "RecordingListener.h"
#include "SourceVideos.h"
#include "StdoutRecorder.h"
#include "TestJavaVM.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <memory>
#include <string>

namespace {

using testsupport::RecordingListener;

constexpr long LIMIT_MS = 30000;  // for anything a reader does, on a loaded machine under a sanitizer

testsupport::SourceVideos const& videos() { return testsupport::sourceVideos(); }

// A calibrator whose listener gets the JPEG of every frame at the frame's own size.
std::unique_ptr<Calibrator> listenedCalibrator(RecordingListener const& listener, int mode = Calibrator::MONOCULAR) {
    auto calibrator = std::make_unique<Calibrator>(cv::Size(4, 11), 0.02f, mode, 640, 480);
    JNIEnv* env = testsupport::jniEnv();
    calibrator->RegisterJavaVM(env);
    EXPECT_TRUE(calibrator->RegisterCalibrationListener(env, listener.object(), 1, 0, 0));
    return calibrator;
}

cv::Mat delivered(RecordingListener const& listener, int index) {
    return cv::imdecode(listener.frame(index), cv::IMREAD_COLOR);
}

// The numbered frame a delivered picture shows, from its lower half (the overlay is at the top).
int numberedFrameOf(cv::Mat const& picture) {
    const cv::Rect lowerHalf(0, picture.rows / 2, picture.cols, picture.rows / 2);
    return testsupport::numberedFrame(cv::mean(picture(lowerHalf))[1]);
}

struct StartCase {
    std::string name;
    std::string options;  // after the location
    int start;            // the form with a start frame, or -1 for the text form
    int firstFrame;
};

class StartFrame : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartFrame, FirstDeliveredFrameIsTheRequestedOne) {
    StartCase const& c = GetParam();
    const RecordingListener listener;
    auto calibrator = listenedCalibrator(listener);
    ASSERT_TRUE(c.start < 0 ? calibrator->OpenFFmpegContent(videos().numbered + c.options)
                            : calibrator->OpenFFmpegContent(videos().numbered, c.start));
    int const remaining = testsupport::NUMBERED_FRAMES - c.firstFrame;
    ASSERT_TRUE(listener.awaitCount(remaining, LIMIT_MS)) << listener.count() << " frames";
    calibrator->CloseFFmpegContent();

    ASSERT_EQ(listener.count(), remaining);
    for (int i = 0; i < remaining; ++i) EXPECT_EQ(numberedFrameOf(delivered(listener, i)), c.firstFrame + i) << i;
}

INSTANTIATE_TEST_SUITE_P(FrameSources, StartFrame,
                         ::testing::Values(StartCase{"FromTheStart", "", -1, 0},
                                           StartCase{"Requested", " startingFrame=5", -1, 5},
                                           StartCase{"NoNumberStartsAtTheStart", " startingFrame=abc", -1, 0},
                                           StartCase{"NothingAfterTheEqualsSign", " startingFrame=", -1, 0},
                                           StartCase{"GivenApart", "", 6, 6}, StartCase{"GivenApartZero", "", 0, 0}),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

TEST(FrameSources, ReaderDeliversOnItsOwnAttachedThread) {
    const RecordingListener listener;
    auto calibrator = listenedCalibrator(listener);
    ASSERT_TRUE(calibrator->OpenGstreamerPipe("videotestsrc num-buffers=5 ! videoconvert ! appsink"));
    ASSERT_TRUE(listener.awaitCount(5, LIMIT_MS)) << listener.count() << " frames";
    calibrator->CloseGstreamerPipe();

    EXPECT_EQ(listener.count(), 5) << "one delivery a buffer";
    EXPECT_EQ(listener.thread(0), "Lensquire frame reader");
    EXPECT_EQ(delivered(listener, 4).size(), cv::Size(640, 480)) << "brought to the working size";
}

// Each open after a close reads again, whatever kind came before.
TEST(FrameSources, EveryOpenAfterACloseDeliversFrames) {
    const RecordingListener listener;
    auto calibrator = listenedCalibrator(listener);
    int expected = 0;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(calibrator->OpenFFmpegContent(videos().blank));
        expected += 4;
        EXPECT_TRUE(listener.awaitCount(expected, LIMIT_MS)) << round;
        calibrator->CloseFFmpegContent();
        ASSERT_TRUE(calibrator->OpenGstreamerPipe("videotestsrc num-buffers=3 ! videoconvert ! appsink"));
        expected += 3;
        EXPECT_TRUE(listener.awaitCount(expected, LIMIT_MS)) << round;
        calibrator->CloseGstreamerPipe();
    }
    EXPECT_EQ(listener.count(), expected);
}

// The listener gets the left (or only) frame; a pair's right frame is for detection and preview.
TEST(FrameSources, PairsAndSplitFramesDeliverTheirLeftView) {
    struct Case {
        int mode;
        bool pair;
        int splitSelect;
    };
    for (Case const& c : {Case{Calibrator::STEREO, true, -1}, Case{Calibrator::STEREO, false, 0},
                          Case{Calibrator::MONOCULAR, false, -1}, Case{Calibrator::MONOCULAR, false, 1}}) {
        const RecordingListener listener;
        auto calibrator = listenedCalibrator(listener, c.mode);
        if (c.pair) {
            CalibratorTestPeer::startReaderOn(*calibrator, std::make_unique<cv::VideoCapture>(videos().left),
                                              std::make_unique<cv::VideoCapture>(videos().right), false, -1);
        } else {
            CalibratorTestPeer::startReaderOn(*calibrator, std::make_unique<cv::VideoCapture>(videos().sideBySide),
                                              nullptr, true, c.splitSelect);
        }
        EXPECT_TRUE(listener.awaitCount(3, LIMIT_MS)) << c.splitSelect;
        calibrator->CloseStereoNativeCamera();
        ASSERT_EQ(listener.count(), 3);
        EXPECT_EQ(delivered(listener, 2).size(), cv::Size(640, 480)) << c.splitSelect;
    }
}

// With the preview on, a split frame whose right half is not at the working size is still joined
// for the window and delivered. The test runs without a display: the window is refused, the
// preview stays on.
TEST(FrameSources, SplitFramesOfAnotherSizeAreStillDeliveredWithThePreviewOn) {
    const RecordingListener listener;
    auto calibrator = std::make_unique<Calibrator>(cv::Size(4, 11), 0.02f, Calibrator::MONOCULAR, 320, 240);
    JNIEnv* env = testsupport::jniEnv();
    calibrator->RegisterJavaVM(env);
    ASSERT_TRUE(calibrator->RegisterCalibrationListener(env, listener.object(), 1, 0, 0));
    calibrator->OpenPreview();
    testsupport::StdoutRecorder log;
    CalibratorTestPeer::startReaderOn(*calibrator, std::make_unique<cv::VideoCapture>(videos().sideBySide), nullptr,
                                      true, 2);
    bool const allDelivered = listener.awaitCount(3, LIMIT_MS);
    calibrator->CloseNativeCamera();
    ASSERT_TRUE(allDelivered) << log.text();
    EXPECT_EQ(testsupport::occurrences(log.text(), "ERROR"), 0u) << log.text();
    EXPECT_EQ(delivered(listener, 2).size(), cv::Size(320, 240));
}

}  // namespace
