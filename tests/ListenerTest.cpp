// The status reply, and the delivery of processed frames to a Java listener in an in-process VM.
#include "Calibrator.h"
#include "Log.h"
#include "RecordingListener.h"
#include "SampleFrames.h"
#include "SampleSnapshots.h"
#include "ScopedLogLevel.h"
#include "TestJavaVM.h"
#include "frames/JavaThreadAttachment.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using testsupport::jniEnv;
using testsupport::RecordingListener;

// Each snapshot holds 4 x 11 = 44 points, the number the status test adds by hand.
const cv::Size PATTERN(4, 11);
// The reply is compared with these texts for equality, so a change of wording in the reply has to
// be made here too.
const std::string NOT_READY = "Calibration not ready to be performed yet. Not enough snapshots have been collected.";
const std::string READY = "Calibration ready to be performed. Enough snapshots have been collected.";
const std::string IN_PROGRESS = "Calibration in progress.";
const std::string COMPLETED = "Calibration completed. Results are available.";

// A frame whose colour changes across it, so a decoded copy can be told from another frame.
cv::Mat gradientFrame(cv::Size size, int shade) {
    cv::Mat frame(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            // Multiplying before dividing keeps the ramp in whole numbers: at width 1280 the last
            // column gives 1279 * 255 / 1280 = 254, so the byte never wraps. The shade fills the
            // first channel, and so tells frames of the same size apart.
            frame.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(shade), static_cast<uchar>(x * 255 / size.width),
                                                  static_cast<uchar>(y * 255 / size.height));
        }
    }
    return frame;
}

std::string expectedText(int status) {
    switch (status) {
        case 200: return READY;
        case 300: return COMPLETED;
        case 400: return IN_PROGRESS;
        // Takes 100 and also numbers that are no known status, such as 0, 7 and -1.
        default: return NOT_READY;
    }
}

// ---------------------------------------------------------------- status reply

TEST(StatusReply, NewCalibratorHasExactlyTheNotReadyReply) {
    Calibrator calibrator(PATTERN, 0.02f, Calibrator::MONOCULAR, 640, 480);
    // Compared as raw text, so the order of the members and the four-space indentation are pinned
    // as well; the tests that parse the reply cannot see either.
    EXPECT_EQ(calibrator.GetStatus_Oxa(),
              "{\n"
              "    \"c\": \"success\",\n"
              "    \"ii\": 100,\n"
              "    \"it\": \"" +
                  NOT_READY +
                  "\",\n"
                  "    \"ni\": 0,\n"
                  "    \"op\": \"cs\"\n"
                  "}");
}

// Every status word gets its text; only a completed one carries "cj", and no reply an "id".
TEST(StatusReply, TextAndMembersFollowTheStatus) {
    Calibrator calibrator(PATTERN, 0.02f, Calibrator::MONOCULAR, 640, 480);
    calibrator.AddPoints(std::vector<cv::Point2d>(44, cv::Point2d(10, 20)));
    // The last three are no known status: "ii" still repeats the number as it was set, while the
    // text falls back to the not-ready one.
    for (int status : {100, 200, 300, 400, 0, 7, -1}) {
        calibrator.SetStatus(status);
        auto const reply = nlohmann::json::parse(calibrator.GetStatus_Oxa());
        EXPECT_EQ(reply.at("op"), "cs") << status;
        EXPECT_EQ(reply.at("c"), "success") << status;
        EXPECT_EQ(reply.at("ii"), status);
        EXPECT_EQ(reply.at("ni"), 1) << status;
        EXPECT_EQ(reply.at("it"), expectedText(status)) << status;
        // No solve has run here, so "cj" depends on the status alone and not on there being a
        // result.
        EXPECT_EQ(reply.contains("cj"), status == 300) << status;
        EXPECT_FALSE(reply.contains("id")) << status;
        // The five members checked above, plus "cj" when completed; the count catches a member
        // nobody expected.
        EXPECT_EQ(reply.size(), status == 300 ? 6u : 5u) << status;
    }
}

TEST(StatusReply, CompletedSolveCarriesTheResultDocument) {
    auto calibrator = testsupport::webcamCalibrator(6);
    // Fatal on failure, because the checks below need the status and the result that a successful
    // solve leaves behind.
    ASSERT_GT(calibrator->ComputeCalibration(Calibrator::MODEL_RATIONAL), 0.0f);
    testing::internal::CaptureStdout();
    const std::string text = calibrator->GetStatus_Oxa();
    testing::internal::GetCapturedStdout();

    auto const reply = nlohmann::json::parse(text);
    EXPECT_EQ(reply.at("ii"), 300);
    EXPECT_EQ(reply.at("ni"), 6);
    EXPECT_EQ(reply.at("it"), COMPLETED);
    // The result travels as a string holding JSON, not as a nested object, so a reader has to
    // parse twice: first the reply, then this member.
    ASSERT_TRUE(reply.at("cj").is_string());
    const std::string document = reply.at("cj");
    EXPECT_EQ(document, calibrator->SaveResult(false, ""));
    EXPECT_NE(text.find("\\n"), std::string::npos);  // the document's line ends, escaped
    auto const result = nlohmann::json::parse(document);
    EXPECT_EQ(result.at("sensor"), 0);
    EXPECT_TRUE(result.contains("cameraMatrix"));
    EXPECT_TRUE(result.contains("distCoefs"));
}

// ---------------------------------------------------------------- listener

class Listener : public ::testing::Test {
protected:
    // The calibrator gets the VM before a test registers a listener with it.
    void SetUp() override {
        env = jniEnv();
        calibrator.RegisterJavaVM(env);
    }
    // A Java exception left pending on this thread would upset the JNI calls of the next test,
    // which runs in the same VM.
    void TearDown() override { EXPECT_FALSE(testsupport::javaExceptionPending()); }

    // Delivers a fresh copy of the frame from this thread, with its log captured.
    std::string deliver(cv::Mat const& frame, JNIEnv* deliveringEnv) {
        // The callback gets its own pixels, so the caller can deliver the same frame again or
        // compare with it afterwards.
        cv::Mat copy = frame.clone();
        // Only one capture of standard output can be open at a time, so this helper must not be
        // called while a test holds its own.
        testing::internal::CaptureStdout();
        calibrator.callbackListener(copy, deliveringEnv);
        return testing::internal::GetCapturedStdout();
    }
    std::string deliver(cv::Mat const& frame) { return deliver(frame, env); }

    // Declared first and therefore destroyed last, after the calibrator.
    testsupport::ScopedLogLevel const restored{Log::LOG_LEVEL};  // a test may change the level
    // Belongs to the thread that runs the test; a test that delivers from another thread has to
    // pass that thread's own environment.
    JNIEnv* env = nullptr;
    Calibrator calibrator{PATTERN, 0.02f, Calibrator::MONOCULAR, 640, 480};
};

struct PayloadCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    char const* name;
    unsigned char sendFrames;
    // Both must be positive for the frame to be resized; otherwise it is sent at its own size.
    int width, height;
    cv::Size expected;  // of the JPEG; empty for the one-byte array
};

// Listener already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ListenerPayload : public Listener, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(ListenerPayload, FrameAndStatusReachOnFrame) {
    PayloadCase const& c = GetParam();
    RecordingListener recorder;
    ASSERT_TRUE(calibrator.RegisterCalibrationListener(env, recorder.object(), c.sendFrames, c.width, c.height));
    const cv::Mat frame = gradientFrame(cv::Size(1280, 720), 40);
    // The trace lines compared below pass only at level 5.
    Log::LOG_LEVEL = 5;
    const std::string log = deliver(frame);

    ASSERT_EQ(recorder.count(), 1);
    // Nothing changes the calibrator between the delivery and this call, so both replies must be
    // the same text.
    EXPECT_EQ(recorder.status(0), calibrator.GetStatus_Oxa());
    const std::vector<unsigned char> bytes = recorder.frame(0);
    const std::string encodedLine =
        "TRACE : JPEG response encoded and processed, ready to be passed to JNI callback.\n";
    // Without frames the listener still gets an array, holding a single zero byte, and the missing
    // encoding line in the log shows that no JPEG was made.
    if (c.expected.empty()) {
        EXPECT_EQ(bytes, std::vector<unsigned char>{0});
        EXPECT_EQ(log, "TRACE : JNI callback called.\n");
        return;
    }
    EXPECT_EQ(log, encodedLine + "TRACE : JNI callback called.\n");
    const cv::Mat decoded = cv::imdecode(bytes, cv::IMREAD_COLOR);
    // Fatal on failure, since cv::norm throws when the two images differ in size.
    ASSERT_EQ(decoded.size(), c.expected);
    cv::Mat expectedImage;
    cv::resize(frame, expectedImage, c.expected, 0, 0, cv::INTER_LINEAR);
    // The sum of differences divided by pixels and by three channels is the mean error per value.
    // At 320 x 240 that is 230400 values, so the sum must stay below 691200.
    EXPECT_LT(cv::norm(decoded, expectedImage, cv::NORM_L1) / decoded.total() / 3, 3.0);  // JPEG's loss only
    std::vector<unsigned char> quality70;
    cv::imencode(".jpg", expectedImage, quality70, {cv::IMWRITE_JPEG_QUALITY, 70});
    // Equal bytes need the same size, the same interpolation and quality 70, which the tolerance
    // above would let drift.
    EXPECT_EQ(bytes, quality70);
}

// The size cases make one dimension zero or negative while the other stays positive, so a check of
// only one of them would be caught.
INSTANTIATE_TEST_SUITE_P(Settings, ListenerPayload,
                         ::testing::Values(PayloadCase{"NoFrames", 0, 0, 0, {}},
                                           PayloadCase{"NoFramesWithASize", 0, 320, 240, {}},
                                           PayloadCase{"Resized", 1, 320, 240, {320, 240}},
                                           PayloadCase{"SmallestSizeResized", 1, 1, 1, {1, 1}},
                                           PayloadCase{"ZeroHeightKeepsOwnSize", 1, 320, 0, {1280, 720}},
                                           PayloadCase{"ZeroWidthKeepsOwnSize", 1, 0, 240, {1280, 720}},
                                           PayloadCase{"NegativeKeepsOwnSize", 1, -320, 240, {1280, 720}},
                                           PayloadCase{"AnyNonZeroSendsFrames", 7, 0, 0, {1280, 720}}),
                         [](const ::testing::TestParamInfo<PayloadCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Listener, NothingIsDeliveredWithoutAListener) {
    // Not even a log line is written when nobody is registered.
    EXPECT_EQ(deliver(gradientFrame(cv::Size(64, 48), 0)), "");
    EXPECT_FALSE(calibrator.RegisterCalibrationListener(env, nullptr, 1, 0, 0));
}

TEST_F(Listener, UnregisterStopsDeliveryAndRegisteringAgainResumesWithNewSettings) {
    RecordingListener first, second;
    const cv::Mat frame = gradientFrame(cv::Size(1280, 720), 90);
    ASSERT_TRUE(calibrator.RegisterCalibrationListener(env, first.object(), 0, 0, 0));
    deliver(frame);
    // False is also the answer to a plain unregistration: the call takes effect, and the remaining
    // arguments do not matter with a null listener.
    EXPECT_FALSE(calibrator.RegisterCalibrationListener(env, nullptr, 1, 320, 240));
    deliver(frame);
    EXPECT_EQ(first.count(), 1);

    ASSERT_TRUE(calibrator.RegisterCalibrationListener(env, first.object(), 1, 320, 240));
    deliver(frame);
    // The recorder goes on counting across registrations, so the first frame after the pause has
    // index 1.
    ASSERT_EQ(first.count(), 2);
    EXPECT_EQ(cv::imdecode(first.frame(1), cv::IMREAD_COLOR).size(), cv::Size(320, 240));

    // A new listener replaces the earlier one.
    ASSERT_TRUE(calibrator.RegisterCalibrationListener(env, second.object(), 1, 160, 120));
    deliver(frame);
    EXPECT_EQ(first.count(), 2);
    ASSERT_EQ(second.count(), 1);
    EXPECT_EQ(cv::imdecode(second.frame(0), cv::IMREAD_COLOR).size(), cv::Size(160, 120));
}

// The calibrator's global reference to a replaced or unregistered listener, or to the listener of
// a destroyed calibrator, is released, so the listener can be collected once nobody else holds it.
TEST_F(Listener, ReplacedUnregisteredOrDestroyedListenerIsReleased) {
    for (char const* how : {"unregistered", "replaced", "destroyed"}) {
        // A weak reference does not keep the listener alive and compares equal to null once the
        // object is collected.
        jweak watched;
        // A calibrator for each round, because one of the rounds destroys it.
        auto owner = std::make_unique<Calibrator>(PATTERN, 0.02f, Calibrator::MONOCULAR, 640, 480);
        owner->RegisterJavaVM(env);
        {
            // The recorder ends with this block, leaving the calibrator's reference as the one
            // that could still hold the listener.
            RecordingListener recorder;
            watched = env->NewWeakGlobalRef(recorder.object());
            ASSERT_TRUE(owner->RegisterCalibrationListener(env, recorder.object(), 0, 0, 0));
        }
        // Registered only in the "replaced" round.
        RecordingListener other;
        if (std::string(how) == "destroyed") {
            owner.reset();
        } else {
            owner->RegisterCalibrationListener(env, std::string(how) == "replaced" ? other.object() : nullptr, 0, 0, 0);
        }

        jclass system = env->FindClass("java/lang/System");
        jmethodID gc = env->GetStaticMethodID(system, "gc", "()V");
        // System.gc() is a request that the VM may put off, so it is repeated up to 20 times,
        // stopping as soon as the weak reference is cleared.
        for (int attempt = 0; attempt < 20 && !env->IsSameObject(watched, nullptr); ++attempt) {
            env->CallStaticVoidMethod(system, gc);
            ASSERT_FALSE(testsupport::javaExceptionPending());
        }
        EXPECT_TRUE(env->IsSameObject(watched, nullptr)) << how;
        // This thread does not return to Java between rounds, so the local reference would
        // otherwise stay until it detaches; a weak global one lives until it is deleted.
        env->DeleteLocalRef(system);
        env->DeleteWeakGlobalRef(watched);
    }
}

TEST_F(Listener, ObjectThatIsNoListenerIsRefused) {
    RecordingListener recorder;
    ASSERT_TRUE(calibrator.RegisterCalibrationListener(env, recorder.object(), 0, 0, 0));
    // A valid Java object of the wrong class, so the refusal has to come from a type check and not
    // from a null check.
    jstring notAListener = env->NewStringUTF("not a listener");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(calibrator.RegisterCalibrationListener(env, notAListener, 0, 0, 0));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ERROR : The listener is no com/vestrano/harrowpine/sdk/JNICalibrationListener"),
              std::string::npos)
        << log;
    env->DeleteLocalRef(notAListener);
    deliver(gradientFrame(cv::Size(64, 48), 0));
    EXPECT_EQ(recorder.count(), 0);  // the earlier listener is not kept either
}

// An exception thrown by onFrame is cleared and logged on the delivering thread, whether that is
// a Java thread pushing frames or a thread of the library; the next frame arrives as usual.
TEST_F(Listener, ExceptionFromOnFrameIsClearedAndLogged) {
    RecordingListener recorder;
    ASSERT_TRUE(calibrator.RegisterCalibrationListener(env, recorder.object(), 0, 0, 0));
    const cv::Mat frame = gradientFrame(cv::Size(64, 48), 0);

    // Makes the next single call throw; the delivery after it succeeds again.
    recorder.throwFromNext(1);
    const std::string log = deliver(frame);
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_EQ(log,
              "ERROR : The listener's onFrame raised java.lang.IllegalStateException: listener failure on call 1\n")
        << log;
    deliver(frame);
    // The call that threw is counted too.
    EXPECT_EQ(recorder.count(), 2);

    // The same on a thread attached by the library, as the reader and grabbers are.
    std::string threadLog;
    // Starts as true, so the check below fails unless the thread really stored its answer.
    bool pending = true;
    recorder.throwFromNext(1);
    // A JNI environment and its pending exception belong to one thread, so the attachment is made,
    // used and checked inside this one.
    std::thread attached([&] {
        JavaThreadAttachment attachment(testsupport::javaVM(), "delivering thread");
        threadLog = deliver(frame, attachment.env());
        pending = attachment.env()->ExceptionCheck();
        deliver(frame, attachment.env());
    });
    // Joining first lets the test read the variables written by the thread without a lock.
    attached.join();
    EXPECT_FALSE(pending);
    EXPECT_NE(threadLog.find("ERROR : The listener's onFrame raised java.lang.IllegalStateException"),
              std::string::npos);
    // Two calls from the test's thread and two from the attached one; index 3 is the last, made
    // after the exception was cleared.
    ASSERT_EQ(recorder.count(), 4);
    EXPECT_EQ(recorder.thread(3), "delivering thread");
}

// A thread without a JNI environment (no VM registered when it started) delivers nothing and
// says so once.
TEST_F(Listener, ThreadWithoutEnvironmentSkipsDeliveryAndWarnsOnce) {
    RecordingListener recorder;
    ASSERT_TRUE(calibrator.RegisterCalibrationListener(env, recorder.object(), 1, 0, 0));
    const cv::Mat frame = gradientFrame(cv::Size(64, 48), 0);
    const std::string first = deliver(frame, nullptr);
    // With a start position of 0, rfind can only match at the beginning, so this tests the prefix
    // of the log.
    EXPECT_EQ(first.rfind("WARN  : A listener is registered, but a thread without a Java environment", 0), 0u) << first;
    EXPECT_EQ(deliver(frame, nullptr), "");
    EXPECT_EQ(recorder.count(), 0);
    // The skipped frames did not cost the listener its registration: a thread with an environment
    // still reaches it.
    deliver(frame);
    EXPECT_EQ(recorder.count(), 1);
}

// A library thread stays attached for its whole life, so every local reference of a delivery
// must be deleted; the checked VM warns when they pile up beyond the thread's capacity.
TEST_F(Listener, DeliveriesOnOneAttachedThreadLeaveNoLocalReferences) {
    RecordingListener recorder;
    // Frames are switched on so that each delivery has to hand over an array of image bytes as
    // well as the status.
    ASSERT_TRUE(calibrator.RegisterCalibrationListener(env, recorder.object(), 1, 32, 24));
    const cv::Mat frame = gradientFrame(cv::Size(64, 48), 0);
    // One capture spans the whole thread, which is why the loop calls the callback directly and
    // not through deliver().
    testing::internal::CaptureStdout();
    std::thread attached([&] {
        JavaThreadAttachment attachment(testsupport::javaVM(), "delivering thread");
        // JNI promises room for 16 local references, so even one left behind per frame would go
        // far beyond it in 100 deliveries.
        for (int i = 0; i < 100; ++i) {
            cv::Mat copy = frame.clone();
            calibrator.callbackListener(copy, attachment.env());
        }
    });
    attached.join();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(recorder.count(), 100);
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
}

// The status reply of each frame as a calibration goes on: not ready, ready from the fifth
// snapshot, in progress while the solve runs, completed with the result document.
TEST_F(Listener, StatusReplyFollowsTheCalibration) {
    // Only errors are logged from here on.
    Log::LOG_LEVEL = 1;
    RecordingListener recorder;
    ASSERT_TRUE(calibrator.RegisterCalibrationListener(env, recorder.object(), 0, 0, 0));
    for (size_t pose = 0; pose < 6; ++pose) {
        cv::Mat frame = testsupport::webcamFrame(pose);
        std::vector<cv::Point2d> points;
        ASSERT_TRUE(calibrator.DetectPoints(frame, points, true));
        // The points are not passed in, so this has to follow the detection on the same
        // calibrator.
        calibrator.AddPoints();
        // Delivered after the snapshot is added, so the first reply already counts one.
        calibrator.callbackListener(frame, env);
    }
    calibrator.ComputeCalibrationMultithread(Calibrator::MODEL_RATIONAL);
    // Ends the polling loop if the solve never completes, so the test fails instead of hanging.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int statusSeen = 0;
    while (statusSeen != 300 && std::chrono::steady_clock::now() < deadline) {
        cv::Mat frame = testsupport::blankWebcamFrame();
        calibrator.callbackListener(frame, env);
        // The callback has returned, so the last recorded status belongs to the frame just
        // delivered.
        statusSeen = nlohmann::json::parse(recorder.status(recorder.count() - 1)).at("ii");
    }
    ASSERT_EQ(statusSeen, 300);

    std::vector<int> order;
    for (int i = 0; i < recorder.count(); ++i) {
        auto const reply = nlohmann::json::parse(recorder.status(i));
        int const status = reply.at("ii");
        EXPECT_EQ(reply.at("it"), expectedText(status));
        // The first six frames count 1 to 6; the blank ones delivered while waiting add no
        // snapshot and stay at 6.
        EXPECT_EQ(reply.at("ni"), std::min(i + 1, 6));
        EXPECT_EQ(reply.contains("cj"), status == 300);
        // Repeats are folded: 100, 100, 100, 100, 200, 200 becomes 100, 200.
        if (order.empty() || order.back() != status) order.push_back(status);
    }
    // The solve runs beside the polling and can finish between two frames, so status 400 may never
    // be seen.
    const std::vector<int> withProgress{100, 200, 400, 300}, withoutProgress{100, 200, 300};
    EXPECT_TRUE(order == withProgress || order == withoutProgress);
    auto const last = nlohmann::json::parse(recorder.status(recorder.count() - 1));
    EXPECT_EQ(nlohmann::json::parse(std::string(last.at("cj"))),
              nlohmann::json::parse(calibrator.SaveResult(false, "")));
}

}  // namespace
