/*
 * Checks the static Calibration calls from the outside: return values, reply texts, log lines and
 * what happens to the frames passed in. Most tests use the Facade fixture, which sets a log level,
 * registers calibrators through newCalibrator and deletes them in TearDown. Log output is read by
 * capturing stdout around a call, so the exact lines depend on the level in force at that moment.
 * Identifiers and the log level are shared by the whole process, which is why tests restore the
 * level and give back what they create. Frames come from a rendered sheet whose layout also sets
 * the calibrator's pattern, so detection and the final camera matrix can be compared with known
 * values.
 */
#include "Calibration.h"
#include "JSON.h"
#include "JpegQuality.h"
#include "Log.h"
#include "PoseModelFiles.h"
#include "SampleFrames.h"
#include "ScopedLogLevel.h"
#include "WorkingFrame.h"
#include "base64.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The expected replies in the table below contain this number as well, so its entries give the
// right answer only when called with it.
int const NEVER_REGISTERED = 1000000;  // far beyond any identifier these tests hand out

// What a call writes to the log while it runs.
std::string logOf(std::function<void()> const& call) {
    // GoogleTest allows one stdout capture at a time, so logOf must not be called from inside
    // another logOf. Output of another thread is included only if it is written before the call
    // returns.
    CaptureStdout();
    call();
    return GetCapturedStdout();
}

// The result is bare base64 of the JPEG file, the form the text overload of DetectPattern takes
// and gives back. Tests that check the output quality pass an input quality different from the one
// they ask for.
std::string jpegB64(cv::Mat const& frame, int quality = 95) {
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", frame, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
    return base64_encode(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

// IMREAD_COLOR gives three channels whatever was encoded, and imdecode gives an empty matrix for
// bytes it cannot decode, so callers can test the result with empty() or by its size.
cv::Mat decodeB64(std::string const& text) { return cv::imdecode(base64_decode(text), cv::IMREAD_COLOR); }

// A PNG is a valid image that OpenCV could decode, which makes it the case that shows the text
// form accepts JPEG bytes only.
std::string pngB64(cv::Mat const& frame) {
    std::vector<unsigned char> bytes;
    cv::imencode(".png", frame, bytes);
    return base64_encode(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

// The reply for an unregistered identifier has neither "ii" nor "ni", as there is no calibrator to
// take a status or a count from. Keys are in alphabetical order with an indent of four spaces, and
// the comparison is byte for byte.
std::string errorReply(int id, std::string const& operation) {
    return "{\n    \"c\": \"error\",\n    \"id\": " + std::to_string(id) +
           ",\n    \"it\": \"ID not found.\",\n    \"op\": \"" + operation + "\"\n}";
}

// The reply of the snapshot and calibrate operations on a registered calibrator: "ii" is the
// status and "ni" the number of stored snapshots. A successful GetStatus_Oxa reply has no "id" and
// is therefore not built with this.
std::string reply(int id, std::string const& operation, std::string const& outcome, std::string const& text, int status,
                  int count) {
    return "{\n    \"c\": \"" + outcome + "\",\n    \"id\": " + std::to_string(id) +
           ",\n    \"ii\": " + std::to_string(status) + ",\n    \"it\": \"" + text +
           "\",\n    \"ni\": " + std::to_string(count) + ",\n    \"op\": \"" + operation + "\"\n}";
}

// A 640 x 480 single-camera calibrator of the rendered sheet, deleted at the end of the test.
class Facade : public ::testing::Test {
protected:
    // Tests may call SetLogLevel as they like, because this member's destructor puts the former
    // level back after the test.
    testsupport::ScopedLogLevel const errorsOnly{Log::LEVEL_ERROR};  // for the whole test, then restored
    void TearDown() override {
        // A test that deletes its calibrator itself has to empty the list first, otherwise this
        // would delete the same identifier twice and log an error line.
        for (int id : created) Calibration::DeleteCalibrator(id);
    }

    // The pattern size and grid unit are taken from the renderer that draws the frames; with other
    // values the rendered sheet would not match what the calibrator looks for.
    int newCalibrator(int mode = Calibrator::MONOCULAR) {
        auto const& layout = testsupport::webcamRenderer().layout();
        int const id = Calibration::NewCalibrator(layout.patternSize.width, layout.patternSize.height,
                                                  static_cast<float>(layout.hdist), mode, 640, 480);
        created.push_back(id);
        return id;
    }

    // Polls the status reply, at most a minute, until its "ii" is `wanted`; gives the last reply. A
    // solve started on a thread of its own may not have begun when its reply is returned.
    static JSON statusReplyReaching(int id, int wanted) {
        // A steady clock keeps the one-minute limit independent of changes to the system time. On
        // a timeout the last reply is returned all the same, so the caller has to check "ii"
        // itself.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        JSON status;
        status.fromJson(Calibration::GetStatus_Oxa(id));
        while (status.readInt("ii") != wanted && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            status.fromJson(Calibration::GetStatus_Oxa(id));
        }
        return status;
    }

    std::vector<int> created;
};

// Every identifier-taking operation, called with an identifier that was never registered, and what
// it gives then (void operations give ""). Frames and texts passed in are reported as kept or not.
struct UnknownIdentifierCase {
    // Shown in the failure trace, so the overloads of DetectPattern carry their form in brackets
    // to tell them apart.
    std::string operation;
    // Results of different types are turned into text here so that one loop can compare them all.
    std::function<std::string(int)> call;
    std::string expected;
};

// Gives the booleans of the table a readable form that can be joined with the note on whether the
// frame was kept.
std::string text(bool value) { return value ? "true" : "false"; }

// The numeric defaults differ by operation: -1 for the status, -2 for the picture count, -3 for
// the assistant goal. GetError's -2 goes through to_string on both sides, because a float becomes
// "-2.000000" there. The calibration text is put in brackets so that an empty answer shows as "[]"
// and cannot be mistaken for a void operation.
std::vector<UnknownIdentifierCase> unknownIdentifierCases() {
    // Static, because the entries use it after this function has returned and their lambdas
    // capture nothing. They work on clones, so one entry cannot change the frame for the next.
    static cv::Mat frame = testsupport::webcamFrame(0);
    return {
        {"DeleteCalibrator", [](int id) { return text(Calibration::DeleteCalibrator(id)); }, "false"},
        {"exist", [](int id) { return text(Calibration::exist(id)); }, "false"},
        {"ResetCalibrator",
         [](int id) {
             Calibration::ResetCalibrator(id);
             return std::string();
         },
         ""},
        {"DetectPattern(buffer)",
         [](int id) {
             cv::Mat buffer = frame.clone();
             const bool found = Calibration::DetectPattern(id, buffer.cols, buffer.rows, buffer.type(), buffer.data);
             // The largest difference over all values is 0 only if no value changed. The size
             // needs no check here: the call gets a bare pointer and cannot alter the matrix
             // header.
             return text(found) + (cv::norm(buffer, frame, cv::NORM_INF) == 0 ? " kept" : " changed");
         },
         "false kept"},
        {"DetectPattern(matrix)",
         [](int id) {
             cv::Mat matrix = frame.clone();
             const bool found = Calibration::DetectPattern(id, matrix);
             // The matrix form can replace the matrix with one of another size, and cv::norm
             // throws on unequal sizes, so the size has to be compared first.
             return text(found) + (matrix.size() == frame.size() && cv::norm(matrix, frame, cv::NORM_INF) == 0
                                       ? " kept"
                                       : " changed");
         },
         "false kept"},
        {"DetectPattern(text)",
         [](int id) {
             // The original is kept apart because the call takes the text by reference and may
             // overwrite it.
             const std::string original = jpegB64(frame);
             std::string image = original;
             const bool found = Calibration::DetectPattern(id, image, 80);
             return text(found) + (image == original ? " kept" : " changed");
         },
         "false kept"},
        {"IsDetected", [](int id) { return text(Calibration::IsDetected(id)); }, "false"},
        {"SetFlip",
         [](int id) {
             Calibration::SetFlip(id, true);
             return std::string();
         },
         ""},
        {"GetFlip", [](int id) { return text(Calibration::GetFlip(id)); }, "false"},
        {"StartAssistant", [](int id) { return text(Calibration::StartAssistant(id, "model.json")); }, "false"},
        {"StopAssistant", [](int id) { return text(Calibration::StopAssistant(id)); }, "false"},
        {"AddPicture", [](int id) { return text(Calibration::AddPicture(id)); }, "false"},
        {"AddPicture_Oxa", [](int id) { return Calibration::AddPicture_Oxa(id); },
         errorReply(NEVER_REGISTERED, "snapshot")},
        {"GetStatus", [](int id) { return std::to_string(Calibration::GetStatus(id)); }, "-1"},
        {"GetPictureCount", [](int id) { return std::to_string(Calibration::GetPictureCount(id)); }, "-2"},
        {"Calibrate",
         [](int id) {
             Calibration::Calibrate(id, Calibrator::MODEL_RATIONAL);
             return std::string();
         },
         ""},
        {"Calibrate_Oxa", [](int id) { return Calibration::Calibrate_Oxa(id, Calibrator::MODEL_RATIONAL); },
         errorReply(NEVER_REGISTERED, "calibrate")},
        {"AddStereoPicture", [](int id) { return text(Calibration::AddStereoPicture(id)); }, "false"},
        {"AddStereoPicture_Oxa", [](int id) { return Calibration::AddStereoPicture_Oxa(id); },
         errorReply(NEVER_REGISTERED, "snapshot")},
        {"CalibrateStereo",
         [](int id) {
             // The single expected log line also shows that these two texts add no message of
             // their own when the identifier is unknown.
             Calibration::CalibrateStereo(id, "{}", "{}", Calibrator::MODEL_RATIONAL);
             return std::string();
         },
         ""},
        {"CalibrateStereo_Oxa",
         [](int id) { return Calibration::CalibrateStereo_Oxa(id, "{}", "{}", Calibrator::MODEL_RATIONAL); },
         errorReply(NEVER_REGISTERED, "calibrate")},
        {"GetStatus_Oxa", [](int id) { return Calibration::GetStatus_Oxa(id); }, errorReply(NEVER_REGISTERED, "cs")},
        {"OpenNativeCamera", [](int id) { return text(Calibration::OpenNativeCamera(id, 0, 640, 480, 30, -1)); },
         "false"},
        {"CloseNativeCamera",
         [](int id) {
             Calibration::CloseNativeCamera(id);
             return std::string();
         },
         ""},
        {"OpenNativeStereoCamera",
         [](int id) { return text(Calibration::OpenNativeStereoCamera(id, 0, 1, 640, 480, 30)); }, "false"},
        {"CloseStereoNativeCamera",
         [](int id) {
             Calibration::CloseStereoNativeCamera(id);
             return std::string();
         },
         ""},
        {"OpenFFmpegContent", [](int id) { return text(Calibration::OpenFFmpegContent(id, "video.avi")); }, "false"},
        {"CloseFFmpegContent",
         [](int id) {
             Calibration::CloseFFmpegContent(id);
             return std::string();
         },
         ""},
        {"OpenGstreamerPipe", [](int id) { return text(Calibration::OpenGstreamerPipe(id, "videotestsrc ! appsink")); },
         "false"},
        {"CloseGstreamerPipe",
         [](int id) {
             Calibration::CloseGstreamerPipe(id);
             return std::string();
         },
         ""},
        {"OpenPreview",
         [](int id) {
             Calibration::OpenPreview(id);
             return std::string();
         },
         ""},
        {"ClosePreview",
         [](int id) {
             Calibration::ClosePreview(id);
             return std::string();
         },
         ""},
        {"OpenJpegB64FrameGrabber",
         [](int id) {
             Calibration::OpenJpegB64FrameGrabber(id);
             return std::string();
         },
         ""},
        {"CloseJpegB64FrameGrabber",
         [](int id) {
             Calibration::CloseJpegB64FrameGrabber(id);
             return std::string();
         },
         ""},
        {"NextFrameJpegB64",
         [](int id) {
             const std::string original = jpegB64(frame);
             std::string image = original;
             // The text is compared whole afterwards, so even a re-encoded picture that looks the
             // same would count as changed.
             Calibration::NextFrameJpegB64(id, image, 1, nullptr);
             return std::string(image == original ? "kept" : "changed");
         },
         "kept"},
        {"OpenRGBFrameGrabber",
         [](int id) {
             Calibration::OpenRGBFrameGrabber(id);
             return std::string();
         },
         ""},
        {"CloseRGBFrameGrabber",
         [](int id) {
             Calibration::CloseRGBFrameGrabber(id);
             return std::string();
         },
         ""},
        {"NextFrameRGB",
         [](int id) {
             cv::Mat matrix = frame.clone();
             // Like the matrix form of DetectPattern, this takes a frame that the call could draw
             // into, hence the clone and the comparison.
             Calibration::NextFrameRGB(id, matrix, 1, nullptr);
             return std::string(cv::norm(matrix, frame, cv::NORM_INF) == 0 ? "kept" : "changed");
         },
         "kept"},
        {"RegisterJavaVM",
         [](int id) {
             Calibration::RegisterJavaVM(id, nullptr);
             return std::string();
         },
         ""},
        {"RegisterCalibrationListener",
         [](int id) {
             Calibration::RegisterCalibrationListener(id, nullptr, nullptr, 1, 0, 0);
             return std::string();
         },
         ""},
        {"GetAssistantGoal", [](int id) { return std::to_string(Calibration::GetAssistantGoal(id)); }, "-3"},
        {"GetError", [](int id) { return std::to_string(Calibration::GetError(id)); }, std::to_string(-2.0f)},
        {"GetCalibrationJSON", [](int id) { return "[" + Calibration::GetCalibrationJSON(id, false, "") + "]"; }, "[]"},
    };
}

TEST_F(Facade, UnknownIdentifierGivesTheDefaultAfterTheErrorLineWhichLevelZeroSilences) {
    // With the identifier above this is "ERROR : Element 1000000 does not exist." and a line end.
    // The whole capture is compared, so a second line or a repeated lookup error would fail the
    // test.
    const std::string line = "ERROR : Element " + std::to_string(NEVER_REGISTERED) + " does not exist.\n";
    for (UnknownIdentifierCase const& c : unknownIdentifierCases()) {
        SCOPED_TRACE(c.operation);
        std::string result;
        // Level 1 lets error lines through and level 0 prints nothing. The second round shows that
        // silencing the log leaves the returned value as it was.
        Calibration::SetLogLevel(1);
        EXPECT_EQ(logOf([&] { result = c.call(NEVER_REGISTERED); }), line);
        EXPECT_EQ(result, c.expected);

        Calibration::SetLogLevel(0);
        EXPECT_EQ(logOf([&] { result = c.call(NEVER_REGISTERED); }), "");
        EXPECT_EQ(result, c.expected);
    }
}

TEST_F(Facade, LogLevelOutsideZeroToFiveGivesThree) {
    // Pairs of the level asked for and the level then in force. Values from 0 to 5 are kept, while
    // 6 and -1, just past either end, both give 3.
    const std::vector<std::pair<int, int>> cases = {{0, 0}, {1, 1}, {5, 5}, {6, 3}, {7, 3}, {-1, 3}, {-6, 3}};
    for (auto const& [level, expected] : cases) {
        Calibration::SetLogLevel(level);
        EXPECT_EQ(Log::LOG_LEVEL.load(), expected) << level;
    }
}

TEST_F(Facade, LoggerSwitchesOnlyWarn) {
    // Level 2 is the lowest at which warnings are printed, as the empty capture at level 1 further
    // down shows.
    Calibration::SetLogLevel(2);
    EXPECT_EQ(logOf([] { Calibration::DisableConsoleLogger(); }),
              "WARN  : diableConsoleLogger not defined if log4cxx is disabled. Ignored.\n");
    EXPECT_EQ(logOf([] { Calibration::DisableFileLogger(); }),
              "WARN  : disableFileLogger not defined if log4cxx is disabled. Ignored.\n");
    // Neither switch may touch the level: the calls give their warning and do nothing else that is
    // visible here.
    EXPECT_EQ(Log::LOG_LEVEL.load(), 2);
    Calibration::SetLogLevel(1);
    EXPECT_EQ(logOf([] {
                  Calibration::DisableConsoleLogger();
                  Calibration::DisableFileLogger();
              }),
              "");
}

TEST_F(Facade, VersionTexts) {
    // The version is written out in full, so this line has to change together with the number the
    // library reports.
    EXPECT_EQ(Calibration::GetVersion(), "5.1.0");
    EXPECT_EQ(Calibration::GetOpenCVBuildInfo(), cv::getBuildInformation());
    EXPECT_NE(Calibration::GetOpenCVBuildInfo().find("OpenCV"), std::string::npos);
}

TEST_F(Facade, RepliesByteForByte) {
    // Asking exist about an unknown identifier logs an error line, so the log is silenced for this
    // check. The test needs 7 to be unregistered at this moment; one that was handed out and
    // deleted earlier serves as well.
    Calibration::SetLogLevel(0);
    ASSERT_FALSE(Calibration::exist(7));
    Calibration::SetLogLevel(1);
    std::string unknown;
    EXPECT_EQ(logOf([&] { unknown = Calibration::Calibrate_Oxa(7, Calibrator::MODEL_RATIONAL); }),
              "ERROR : Element 7 does not exist.\n");
    EXPECT_EQ(unknown,
              "{\n    \"c\": \"error\",\n    \"id\": 7,\n    \"it\": \"ID not found.\",\n    \"op\": \"calibrate\"\n}");

    int const id = newCalibrator();
    // A status reply on success leaves out "id", while the one for an unknown identifier below has
    // it. Status 100 is the state with too few snapshots.
    EXPECT_EQ(
        Calibration::GetStatus_Oxa(id),
        "{\n    \"c\": \"success\",\n    \"ii\": 100,\n    \"it\": \"Calibration not ready to be performed yet. Not "
        "enough snapshots have been collected.\",\n    \"ni\": 0,\n    \"op\": \"cs\"\n}");
    EXPECT_EQ(logOf([&] { unknown = Calibration::GetStatus_Oxa(NEVER_REGISTERED); }),
              "ERROR : Element 1000000 does not exist.\n");
    EXPECT_EQ(unknown,
              "{\n    \"c\": \"error\",\n    \"id\": 1000000,\n    \"it\": \"ID not found.\",\n    \"op\": \"cs\"\n}");
    // Nothing has been detected yet, so there is nothing to store: the reply is an error and the
    // count stays 0.
    EXPECT_EQ(Calibration::AddPicture_Oxa(id), reply(id, "snapshot", "error", "Pattern not detected.", 100, 0));
    cv::Mat frame = testsupport::webcamFrame(0);
    ASSERT_TRUE(Calibration::DetectPattern(id, frame));
    // The count goes to 1 but the status stays 100, since a solve needs at least 5 snapshots.
    EXPECT_EQ(Calibration::AddPicture_Oxa(id), reply(id, "snapshot", "success", "Snapshot recorded.", 100, 1));
    // A stereo snapshot on a single-camera calibrator is refused with the same text.
    EXPECT_EQ(Calibration::AddStereoPicture_Oxa(id), reply(id, "snapshot", "error", "Pattern not detected.", 100, 1));

    // One snapshot is too few: the solve started by the reply refuses, the reply still says success.
    std::string started;
    // The refusal is logged by the solve's own thread, possibly after the reply has been returned.
    // Deleting the calibrator inside the capture makes sure that the line is written before the
    // capture ends.
    const std::string log = logOf([&] {
        started = Calibration::Calibrate_Oxa(id, Calibrator::MODEL_RATIONAL);
        EXPECT_TRUE(Calibration::DeleteCalibrator(id));  // waits for the solve thread
    });
    // The calibrator is already gone, so TearDown must not delete it again.
    created.clear();
    EXPECT_EQ(started,
              reply(id, "calibrate", "success", "Please derive calibration computation result from infoInt.", 100, 1));
    EXPECT_NE(log.find("ERROR : Can't compute calibration. At least 5 pictures are needed. Current: 1"),
              std::string::npos)
        << log;
}

TEST_F(Facade, SwitchesAndQueriesReachTheCalibrator) {
    int const id = newCalibrator();
    EXPECT_TRUE(Calibration::exist(id));
    EXPECT_FALSE(Calibration::GetFlip(id));
    Calibration::SetFlip(id, true);
    EXPECT_TRUE(Calibration::GetFlip(id));
    Calibration::SetFlip(id, false);

    cv::Mat blank = testsupport::blankWebcamFrame();
    // A frame without the sheet leaves the calibrator with no detection, and AddPicture then
    // refuses.
    EXPECT_FALSE(Calibration::DetectPattern(id, blank));
    EXPECT_FALSE(Calibration::IsDetected(id));
    EXPECT_FALSE(Calibration::AddPicture(id));
    cv::Mat frame = testsupport::webcamFrame(1);
    EXPECT_TRUE(Calibration::DetectPattern(id, frame));
    EXPECT_TRUE(Calibration::IsDetected(id));
    EXPECT_TRUE(Calibration::AddPicture(id));
    // The refused stereo snapshot must not count either, which the picture count of 1 on the next
    // line confirms.
    EXPECT_FALSE(Calibration::AddStereoPicture(id));
    EXPECT_EQ(Calibration::GetPictureCount(id), 1);
    // -1 means that no solve has been done, as distinct from the -2 given for an unknown
    // identifier.
    EXPECT_EQ(Calibration::GetError(id), -1.0f);
    // Starts with a text the call never gives here, so the empty result below is known to come
    // from the call.
    std::string result = "unset";
    EXPECT_EQ(logOf([&] { result = Calibration::GetCalibrationJSON(id, false, ""); }),
              "ERROR : The calibration process has not been performed yet.\n");
    EXPECT_EQ(result, "");

    // A reset drops the snapshots but keeps the identifier registered: the assistant calls below
    // go on using it.
    Calibration::ResetCalibrator(id);
    EXPECT_EQ(Calibration::GetPictureCount(id), 0);
    EXPECT_EQ(Calibration::GetStatus(id), Calibrator::STATUS_NOT_READY);

    testsupport::ScratchDirectory scratch;
    const std::string model = scratch.file("model.json");
    auto const& renderer = testsupport::webcamRenderer();
    auto const poses = testsupport::posesInWorkingFrame(renderer);
    std::vector<testsupport::PosePoints> posePoints;
    // Three poses go into the model, and this is the 3 that GetAssistantGoal gives while the
    // assistant runs. Before the start and after the stop it gives -1.
    for (size_t i = 0; i < 3; ++i) posePoints.push_back(testsupport::toPosePoints(renderer.render(poses[i]).centres));
    Calibration::SetLogLevel(0);  // the model's two-channel matrices are written with an error line
    testsupport::writePoseModel(model, cv::Size(640, 480), posePoints);
    Calibration::SetLogLevel(1);
    EXPECT_EQ(Calibration::GetAssistantGoal(id), -1);
    EXPECT_TRUE(Calibration::StartAssistant(id, model));
    EXPECT_EQ(Calibration::GetAssistantGoal(id), 3);
    EXPECT_TRUE(Calibration::StopAssistant(id));
    EXPECT_EQ(Calibration::GetAssistantGoal(id), -1);
}

// The raw-buffer form draws into the caller's buffer when it is of the working size.
TEST_F(Facade, BufferAtTheWorkingSizeGetsTheAnnotatedFrame) {
    int const id = newCalibrator();
    const cv::Mat colour = testsupport::webcamFrame(2);
    cv::Mat grey, bgra;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(colour, bgra, cv::COLOR_BGR2BGRA);
    // Three, one and four channels, the three layouts the raw-buffer form accepts.
    for (cv::Mat const& original : {colour, grey, bgra}) {
        SCOPED_TRACE(original.channels());
        cv::Mat buffer = original.clone();
        EXPECT_TRUE(Calibration::DetectPattern(id, buffer.cols, buffer.rows, buffer.type(), buffer.data));
        // A largest difference above 0 shows that something was drawn into the caller's memory.
        EXPECT_GT(cv::norm(buffer, original, cv::NORM_INF), 0.0);

        // The frame the matrix form gives, without the overlay's timing text, is what the buffer holds.
        cv::Mat annotated = original.clone();
        EXPECT_TRUE(Calibration::DetectPattern(id, annotated));
        ASSERT_EQ(annotated.type(), buffer.type());
        cv::Mat differs;
        cv::compare(annotated, buffer, differs, cv::CMP_NE);
        // The comparison matrix has as many channels as the frame, and countNonZero takes only
        // one, so it is viewed as a single channel. The count is therefore one of channel values
        // and not of pixels.
        int const differing = cv::countNonZero(differs.reshape(1));
        // The allowance is a fiftieth of the pixel number: 640 x 480 is 307200, so fewer than 6144
        // values may differ between the two timing texts.
        EXPECT_LT(differing, static_cast<int>(buffer.total()) / 50);
    }
}

TEST_F(Facade, BufferOfAnotherSizeIsLeftAsItIs) {
    int const id = newCalibrator();
    // Frames of this camera are not of the 640 x 480 working size, while the poses are still ones
    // at which the sheet can be detected.
    const testsupport::TargetRenderer hd(testsupport::typicalHdCamera());
    const cv::Mat original = hd.render(testsupport::posesInWorkingFrame(hd)[0]).image;
    cv::Mat buffer = original.clone();
    EXPECT_TRUE(Calibration::DetectPattern(id, buffer.cols, buffer.rows, buffer.type(), buffer.data));
    // Detection succeeds on the reduced frame, but the annotated result has another size than the
    // caller's memory, so the buffer has to stay as it was.
    EXPECT_EQ(cv::norm(buffer, original, cv::NORM_INF), 0.0);
    EXPECT_TRUE(Calibration::IsDetected(id));

    cv::Mat matrix = original.clone();
    EXPECT_TRUE(Calibration::DetectPattern(id, matrix));
    // The matrix form can exchange the whole matrix, so here the caller does get the annotated
    // frame, at the working size.
    EXPECT_EQ(matrix.size(), cv::Size(640, 480));
}

// A buffer that cannot be a frame is refused before a byte of it is read: each case passes a
// buffer of 16 bytes, far less than its description, which the address checker would catch.
TEST_F(Facade, BufferThatCannotBeAFrameIsRefusedUnread) {
    int const id = newCalibrator();
    struct Case {
        int width, height, type;
        // When set, a null pointer is passed in place of the 16 bytes.
        bool null;
        // The message without its "ERROR : DetectPattern: " prefix, which the comparison adds.
        std::string line;
    };
    // OpenCV's type number is the depth plus 8 for each channel after the first: two channels of 8
    // bits give 0 + 8 = 8, and three float channels give 5 + 16 = 21. 4096 lies just above the
    // bits OpenCV keeps for a type; masked to those it would read as 0, one 8-bit channel, so the
    // full value has to be checked.
    const std::vector<Case> cases = {
        {640, 480, CV_8UC3, true, "the frame buffer is a null pointer."},
        {0, 480, CV_8UC3, false, "the frame size 0 x 480 is not positive."},
        {640, -1, CV_8UC3, false, "the frame size 640 x -1 is not positive."},
        {640, 480, CV_8UC2, false, "the frame type 8 is not 8-bit with 1, 3 or 4 channels."},
        {640, 480, CV_16UC1, false, "the frame type 2 is not 8-bit with 1, 3 or 4 channels."},
        {640, 480, CV_32FC3, false, "the frame type 21 is not 8-bit with 1, 3 or 4 channels."},
        {640, 480, -1, false, "the frame type -1 is not 8-bit with 1, 3 or 4 channels."},
        {640, 480, 4096, false, "the frame type 4096 is not 8-bit with 1, 3 or 4 channels."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<unsigned char> small(16, 7);
        // Set to true so that the false checked below can only come from the call.
        bool found = true;
        EXPECT_EQ(logOf([&] {
                      found =
                          Calibration::DetectPattern(id, c.width, c.height, c.type, c.null ? nullptr : small.data());
                  }),
                  "ERROR : DetectPattern: " + c.line + "\n");
        EXPECT_FALSE(found);
        EXPECT_EQ(small, std::vector<unsigned char>(16, 7));
    }
}

TEST_F(Facade, TextDetectionEncodesWithTheQualityItPasses) {
    int const id = newCalibrator();
    // Going down to 40 and back to 95 on one calibrator shows that the quality belongs to the
    // single call and is not kept from the one before.
    for (int quality : {95, 40, 95}) {
        // The input is encoded at 80, a value not asked for in the loop, so reading back the
        // requested quality proves that the text was encoded anew.
        std::string image = jpegB64(testsupport::webcamFrame(3), 80);
        EXPECT_TRUE(Calibration::DetectPattern(id, image, quality));
        EXPECT_EQ(testsupport::jpegQuality(base64_decode(image)), quality);
        EXPECT_EQ(decodeB64(image).size(), cv::Size(640, 480));
    }
    EXPECT_TRUE(Calibration::IsDetected(id));
}

TEST_F(Facade, TextWithoutTheTargetIsStillReplaced) {
    int const id = newCalibrator();
    // Encoded at 95, so the 70 found below shows a new encoding even though no target was found.
    // Only a text that holds no usable frame is left alone.
    const std::string original = jpegB64(testsupport::blankWebcamFrame());
    std::string image = original;
    EXPECT_FALSE(Calibration::DetectPattern(id, image, 70));
    EXPECT_NE(image, original);
    EXPECT_EQ(testsupport::jpegQuality(base64_decode(image)), 70);
    EXPECT_FALSE(decodeB64(image).empty());
}

// A JPEG of the frame whose frame header declares width x height instead.
std::string jpegB64Declaring(int width, int height) {
    // The frame header stores each side in 16 bits, so 65535 is the largest value that can be
    // declared; anything above would lose its upper bits here.
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", testsupport::webcamFrame(0), bytes);
    // Starts after the two bytes that open a JPEG and looks for FF C0, the baseline frame header.
    // The bound keeps the last byte written, at + 8, inside the data.
    for (size_t at = 2; at + 8 < bytes.size(); ++at) {
        if (bytes[at] == 0xFF && bytes[at + 1] == 0xC0) {
            // Two length bytes and one precision byte follow the marker, then the height and after
            // it the width, high byte first. A width of 7681 is 0x1E01 and is stored as 1E 01.
            bytes[at + 5] = static_cast<unsigned char>(height >> 8);
            bytes[at + 6] = static_cast<unsigned char>(height);
            bytes[at + 7] = static_cast<unsigned char>(width >> 8);
            bytes[at + 8] = static_cast<unsigned char>(width);
            break;
        }
    }
    return base64_encode(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

// Texts that hold no frame; the huge declared ones are refused before the decoder would fill
// gigabytes for them.
TEST_F(Facade, TextThatIsNotAnImageIsLeftWithItsLine) {
    int const id = newCalibrator();
    // Begins like the PNG signature but has an X where the G should be, so it is no known image
    // format.
    unsigned char const notJpeg[] = {0x89, 'P', 'N', 'X', 1, 2, 3, 4, 5, 6, 7, 8};
    // Only the opening bytes that mark a JPEG, with no header or picture data behind them.
    unsigned char const jpegStartOnly[] = {0xFF, 0xD8, 0xFF};
    // The inputs fail at different stages: empty or malformed base64, bytes of no image, JPEGs cut
    // off early, headers with impossible or excessive sizes, and a valid PNG. Cutting to 200 and
    // 2000 characters leaves 150 and 1500 bytes. They all have to give the same line and leave the
    // text as it was.
    for (std::string const& original :
         {std::string(), std::string("not an image at all!"), std::string("%%%% ****"), std::string("===="),
          base64_encode(notJpeg, sizeof notJpeg), base64_encode(jpegStartOnly, sizeof jpegStartOnly),
          jpegB64(testsupport::webcamFrame(0)).substr(0, 200), jpegB64(testsupport::webcamFrame(0)).substr(0, 2000),
          // text of a kilobyte that would take gigabytes, and a frame one column wider than 8K
          jpegB64Declaring(30000, 30000), jpegB64Declaring(65535, 65535), jpegB64Declaring(8193, 8192),
          jpegB64Declaring(7681, 4320), jpegB64Declaring(0, 480),
          // only JPEG bytes reach the image decoder
          pngB64(testsupport::webcamFrame(0))}) {
        SCOPED_TRACE(original.substr(0, 40));
        std::string image = original;
        bool found = true;
        EXPECT_EQ(logOf([&] { found = Calibration::DetectPattern(id, image, 90); }),
                  "ERROR : Cannot convert B64 data to an image.\n");
        EXPECT_FALSE(found);
        EXPECT_EQ(image, original);
    }
}

// The bound at its edge: a frame of exactly 7680 x 4320 pixels, also standing, is taken; a header
// declaring one column or one row more is refused before the decoder allocates anything.
TEST_F(Facade, LargestBase64FrameIsEightKInEitherOrientation) {
    int const id = newCalibrator();
    for (cv::Size const size : {cv::Size(7680, 4320), cv::Size(4320, 7680)}) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        // Plain grey holds no target, so the detection result is not looked at; what counts is
        // that the frame is accepted. Uncompressed it takes 7680 x 4320 x 3 bytes, close to 100
        // million.
        std::string image = jpegB64(cv::Mat(size, CV_8UC3, cv::Scalar::all(128)), 50);
        const std::string original = image;
        // An empty capture is the sign that the frame was taken, since a refusal would log its
        // line.
        EXPECT_EQ(logOf([&] { Calibration::DetectPattern(id, image, 70); }), "");
        EXPECT_NE(image, original);
        // The annotated frame has the working size whatever came in, also for the standing frame.
        EXPECT_EQ(decodeB64(image).size(), cv::Size(640, 480));
    }
    for (cv::Size const size :
         {cv::Size(7681, 4320), cv::Size(7680, 4321), cv::Size(4321, 7680), cv::Size(4320, 7681)}) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        // Only the header claims the size; the data behind it is that of a small picture, so this
        // test does not need to encode another huge frame.
        const std::string original = jpegB64Declaring(size.width, size.height);
        std::string image = original;
        EXPECT_EQ(logOf([&] { Calibration::DetectPattern(id, image, 70); }),
                  "ERROR : Cannot convert B64 data to an image.\n");
        EXPECT_EQ(image, original);
    }
}

// The whole single-camera path through the facade alone: frames through the three forms in turn,
// snapshots, the background solve, its status and the result text.
TEST_F(Facade, WholeSingleCameraCalibration) {
    int const id = newCalibrator();
    auto const& renderer = testsupport::webcamRenderer();
    auto const poses = testsupport::posesInWorkingFrame(renderer);

    cv::Mat blank = testsupport::blankWebcamFrame();
    EXPECT_FALSE(Calibration::DetectPattern(id, blank));
    EXPECT_EQ(Calibration::AddPicture_Oxa(id), reply(id, "snapshot", "error", "Pattern not detected.", 100, 0));

    // The number of snapshots expected so far, compared with the "ni" of the replies.
    int stored = 0;
    for (size_t i = 0; i < poses.size(); ++i) {
        SCOPED_TRACE(i);
        cv::Mat frame = renderer.render(poses[i]).image;
        bool found = false;
        // The remainder picks the form: 0 the raw buffer, 1 the matrix, 2 the base64 text.
        // Detections from all three end up in the same store.
        switch (i % 3) {
            case 0: found = Calibration::DetectPattern(id, frame.cols, frame.rows, frame.type(), frame.data); break;
            case 1: found = Calibration::DetectPattern(id, frame); break;
            default: {
                std::string image = jpegB64(frame);
                found = Calibration::DetectPattern(id, image, 75);
            }
        }
        // Stops the test here, because a missed pose would make the expected counts wrong from
        // then on.
        ASSERT_TRUE(found);
        ++stored;
        // The fourth snapshot still answers "not ready" and the fifth is the first to answer
        // "ready".
        int const status = stored >= 5 ? Calibrator::STATUS_READY : Calibrator::STATUS_NOT_READY;
        EXPECT_EQ(Calibration::AddPicture_Oxa(id),
                  reply(id, "snapshot", "success", "Snapshot recorded.", status, stored));
    }

    // Returns while the solve runs on its own thread, so the result can only be read after the
    // status has reached completed.
    const std::string started = Calibration::Calibrate_Oxa(id, Calibrator::MODEL_RATIONAL);
    JSON startReply;
    startReply.fromJson(started);
    EXPECT_EQ(startReply.readString("c"), "success");
    EXPECT_EQ(startReply.readString("it"), "Please derive calibration computation result from infoInt.");
    EXPECT_EQ(startReply.readInt("ni"), stored);
    JSON status = statusReplyReaching(id, Calibrator::STATUS_COMPLETED);
    // The polling gives up after a minute without failing, so this is where a solve that took too
    // long or failed is noticed. The fields read below exist only after completion.
    ASSERT_EQ(status.readInt("ii"), Calibrator::STATUS_COMPLETED);
    EXPECT_EQ(status.readString("it"), "Calibration completed. Results are available.");
    // "cj" holds the result document as text inside the reply, so it needs a second parse further
    // down.
    EXPECT_EQ(status.readString("cj"), Calibration::GetCalibrationJSON(id, false, ""));
    EXPECT_GT(Calibration::GetError(id), 0.0f);
    EXPECT_LT(Calibration::GetError(id), 0.5f);

    testsupport::ScratchDirectory scratch;
    // The name is passed without an extension and the file is then found as webcam.json. The
    // returned text has to equal what was written.
    const std::string text = Calibration::GetCalibrationJSON(id, true, scratch.file("webcam"));
    JSON result;
    result.fromJson(status.readString("cj"));
    JSON file;
    ASSERT_TRUE(file.load(scratch.file("webcam.json")));
    EXPECT_EQ(file.toJson(), text);
    EXPECT_EQ(result.readInt("sensor"), Calibrator::MONOCULAR);
    const cv::Mat K = result.readMat("cameraMatrix");
    // The calibrator sees frames reduced to the working size, so the true camera matrix is
    // converted to that size before the comparison.
    const cv::Matx33d truth = testsupport::toWorkingCamera(renderer.camera());
    // The focal lengths may be off by 1 percent, for example 6 pixels at 600, and the principal
    // point below by 3 pixels either way.
    EXPECT_NEAR(K.at<double>(0, 0), truth(0, 0), 0.01 * truth(0, 0));
    EXPECT_NEAR(K.at<double>(1, 1), truth(1, 1), 0.01 * truth(1, 1));
    EXPECT_NEAR(K.at<double>(0, 2), truth(0, 2), 3.0);
    EXPECT_NEAR(K.at<double>(1, 2), truth(1, 2), 3.0);
    EXPECT_EQ(result.readMat("distCoefs").cols, 14);
}

// Arguments a calibrator cannot work with are refused at creation with one error line and -1,
// instead of failing at the first frame; the next creation still gets the next identifier.
TEST(FacadeRefusals, NewCalibratorRefusesWhatItCannotWorkWith) {
    struct Case {
        int patternWidth, patternHeight;
        float hdist;
        int mode, imgWidth, imgHeight;
        // The whole captured text, with the "ERROR : " prefix and the line end.
        std::string line;
    };
    // The two halves go around the size of a case: "640 x 0" between them gives the full line.
    const std::string size = "ERROR : Cannot create a calibrator: the working size ";
    const std::string larger = " is not positive or holds more pixels than 7680 x 4320.\n";
    // A case has one unusable argument and otherwise usable ones, so its line shows which check
    // refused it. 7681 x 100 is only 768100 pixels and is refused all the same, so the sides are
    // bounded as well as the area. 100000 x 100000 is 10000000000 pixels, more than a 32-bit int
    // can hold.
    const std::vector<Case> cases{
        {0, 11, 0.02f, 0, 640, 480, "ERROR : Cannot create a calibrator: the pattern size 0 x 11 is not positive.\n"},
        {4, -11, 0.02f, 0, 640, 480, "ERROR : Cannot create a calibrator: the pattern size 4 x -11 is not positive.\n"},
        {4, 11, std::numeric_limits<float>::quiet_NaN(), 0, 640, 480,
         "ERROR : Cannot create a calibrator: the grid unit nan is not a positive finite number.\n"},
        {4, 11, std::numeric_limits<float>::infinity(), 0, 640, 480,
         "ERROR : Cannot create a calibrator: the grid unit inf is not a positive finite number.\n"},
        {4, 11, 0.0f, 1, 640, 480,
         "ERROR : Cannot create a calibrator: the grid unit 0 is not a positive finite number.\n"},
        {4, 11, 0.02f, 2, 640, 480,
         "ERROR : Cannot create a calibrator: mode 2 is neither MONOCULAR (0) nor STEREO (1).\n"},
        {4, 11, 0.02f, 0, 640, 0, size + "640 x 0" + larger},
        {4, 11, 0.02f, 0, 7681, 100, size + "7681 x 100" + larger},
        {4, 11, 0.02f, 0, 7680, 4321, size + "7680 x 4321" + larger},
        {4, 11, 0.02f, 0, 100000, 100000, size + "100000 x 100000" + larger},
    };
    // Created first to learn where the process's identifiers stand, as the number depends on which
    // tests ran before.
    int const before = Calibration::NewCalibrator(4, 11, 0.02f, Calibrator::MONOCULAR, 640, 480);
    for (Case const& c : cases) {
        // Starts at 0, a value that could be a real identifier, so the -1 must come from the call.
        int id = 0;
        EXPECT_EQ(logOf([&] {
                      id = Calibration::NewCalibrator(c.patternWidth, c.patternHeight, c.hdist, c.mode, c.imgWidth,
                                                      c.imgHeight);
                  }),
                  c.line);
        EXPECT_EQ(id, -1) << c.line;
    }
    // The largest accepted frame, standing. If the first calibrator got 12, this one must get 13:
    // the refusals in between may not use up a number.
    int const portrait = Calibration::NewCalibrator(4, 11, 0.02f, Calibrator::STEREO, 4320, 7680);
    EXPECT_EQ(portrait, before + 1) << "a refusal used up an identifier, or the largest frame was refused";
    Calibration::DeleteCalibrator(before);
    Calibration::DeleteCalibrator(portrait);
}

// An unknown model code is refused by every calibrate call with its line; nothing starts.
TEST(FacadeRefusals, UnknownModelIsRefused) {
    // This group does without the Facade fixture, so it runs at the log level already in force and
    // has to delete its calibrator itself.
    int const id = Calibration::NewCalibrator(4, 11, 0.02f, Calibrator::MONOCULAR, 640, 480);
    // Kept without the prefix and line end, because the same text appears bare in the "it" field
    // of the replies.
    const std::string line =
        "Cannot calibrate: 12345 is no distortion model (MODEL_CLASSIC 10, MODEL_RATIONAL 20, "
        "MODEL_FULL 30).";
    EXPECT_EQ(logOf([&] { Calibration::Calibrate(id, 12345); }), "ERROR : " + line + "\n");
    std::string answer;
    EXPECT_EQ(logOf([&] { answer = Calibration::Calibrate_Oxa(id, 12345); }), "ERROR : " + line + "\n");
    // Unlike a solve with too few snapshots, which answers success and logs its refusal later, an
    // unknown model is already reported as an error in the reply.
    EXPECT_EQ(answer, reply(id, "calibrate", "error", line, Calibrator::STATUS_NOT_READY, 0));
    // The calibrator is a single-camera one and the two texts hold no results, yet the line is the
    // one about the model: that check comes before anything that would depend on them.
    EXPECT_EQ(logOf([&] { answer = Calibration::CalibrateStereo_Oxa(id, "{}", "{}", 12345); }),
              "ERROR : " + line + "\n");
    EXPECT_EQ(answer, reply(id, "calibrate", "error", line, Calibrator::STATUS_NOT_READY, 0));
    EXPECT_EQ(Calibration::GetStatus(id), Calibrator::STATUS_NOT_READY);
    Calibration::DeleteCalibrator(id);
}

}  // namespace
