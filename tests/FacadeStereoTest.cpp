#include "Calibration.h"
#include "CalibratorTestPeer.h"
#include "JSON.h"
#include "PoseModelFiles.h"
#include "RenderedVideo.h"
#include "ScopedLogLevel.h"
#include "StdoutRecorder.h"
#include "StereoRig.h"
#include "WorkingFrame.h"
#include "facade/CalibrationRegistry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr auto LIMIT = 60s;  // for a reader's frame or a solve, on a loaded machine under a sanitizer

std::string reply(int id, std::string const& outcome, std::string const& text, int status, int count,
                  std::string const& operation = "snapshot") {
    return "{\n    \"c\": \"" + outcome + "\",\n    \"id\": " + std::to_string(id) +
           ",\n    \"ii\": " + std::to_string(status) + ",\n    \"it\": \"" + text +
           "\",\n    \"ni\": " + std::to_string(count) + ",\n    \"op\": \"" + operation + "\"\n}";
}

// Polls the status reply until its "ii" is `wanted`, at most LIMIT; gives the last "ii".
int statusReaching(int id, int wanted) {
    auto const deadline = std::chrono::steady_clock::now() + LIMIT;
    for (;;) {
        JSON status;
        status.fromJson(Calibration::GetStatus_Oxa(id));
        int const current = status.readInt("ii");
        if (current == wanted || std::chrono::steady_clock::now() > deadline) return current;
        std::this_thread::sleep_for(20ms);
    }
}

int newCalibrator(int mode) {
    auto const& layout = testsupport::SheetLayout{};
    return Calibration::NewCalibrator(layout.patternSize.width, layout.patternSize.height,
                                      static_cast<float>(layout.hdist), mode, 640, 480);
}

// The result text of one rig camera, calibrated through the facade from its rendered frames.
std::string singleCameraResult(testsupport::TargetRenderer const& camera) {
    int const id = newCalibrator(Calibrator::MONOCULAR);
    for (testsupport::Pose const& pose : testsupport::posesInWorkingFrame(camera)) {
        cv::Mat frame = camera.render(pose).image;
        if (Calibration::DetectPattern(id, frame)) Calibration::AddPicture(id);
    }
    Calibration::Calibrate(id, Calibrator::MODEL_RATIONAL);
    EXPECT_EQ(statusReaching(id, Calibrator::STATUS_COMPLETED), Calibrator::STATUS_COMPLETED);
    const std::string result = Calibration::GetCalibrationJSON(id, false, "");
    Calibration::DeleteCalibrator(id);
    return result;
}

double baselineOf(std::string const& resultText) {
    JSON result;
    result.fromJson(resultText);
    return cv::norm(result.readMat("T"));
}

// A stereo calibration through the facade alone. The facade detects no stereo pair itself: its
// stereo snapshots come from a camera pair, here two one-frame videos put in place of the cameras.
class FacadeStereo : public ::testing::Test {
protected:
    testsupport::ScopedLogLevel const errorsOnly{Log::LEVEL_ERROR};  // for the whole test, then restored

    // Reads one pose from the two videos on the calibrator's reader and stores it as a snapshot;
    // the reply of the add that stored it.
    std::string snapshotOf(int id, testsupport::StereoView const& view) {
        const std::string left = scratch.file("left" + std::to_string(videosMade) + ".avi");
        const std::string right = scratch.file("right" + std::to_string(videosMade) + ".avi");
        ++videosMade;
        testsupport::writeVideo(left, {view.left.image});
        testsupport::writeVideo(right, {view.right.image});
        {
            Calibration::Lease calibrator(id);
            CalibratorTestPeer::startReaderOn(*calibrator, std::make_unique<cv::VideoCapture>(left, cv::CAP_FFMPEG),
                                              std::make_unique<cv::VideoCapture>(right, cv::CAP_FFMPEG), false, 0);
        }
        // An add succeeds once the reader has detected the pair (each detection is added once).
        std::string added;
        auto const deadline = std::chrono::steady_clock::now() + LIMIT;
        do {
            added = Calibration::AddStereoPicture_Oxa(id);
            if (added.find("Snapshot recorded.") != std::string::npos) break;
            std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < deadline);
        Calibration::CloseStereoNativeCamera(id);
        return added;
    }

    testsupport::ScratchDirectory scratch;
    int videosMade = 0;
};

TEST_F(FacadeStereo, WholeStereoCalibrationFromTheTwoResultTexts) {
    const testsupport::StereoRig rig;
    const std::string leftResult = singleCameraResult(rig.left());
    const std::string rightResult = singleCameraResult(rig.right());

    int const id = newCalibrator(Calibrator::STEREO);
    EXPECT_EQ(Calibration::AddStereoPicture_Oxa(id), reply(id, "error", "Pattern not detected.", 100, 0));

    const std::vector<testsupport::Pose> poses = rig.sharedPoses(13, 5);
    const size_t series = poses.size() - 1;  // the last pose is kept for a second series
    for (size_t i = 0; i < series; ++i) {
        SCOPED_TRACE(i);
        int const count = static_cast<int>(i) + 1;
        int const status = count >= 5 ? Calibrator::STATUS_READY : Calibrator::STATUS_NOT_READY;
        ASSERT_EQ(snapshotOf(id, rig.render(poses[i])), reply(id, "success", "Snapshot recorded.", status, count));
    }

    // Texts that are not result documents: the solve on the calling thread raises the parser's
    // error; the one on its own thread logs it. Neither touches the status or the store.
    EXPECT_THROW(Calibration::CalibrateStereo(id, "not json", rightResult, Calibrator::MODEL_RATIONAL),
                 nlohmann::json::parse_error);
    EXPECT_EQ(Calibration::GetStatus(id), Calibrator::STATUS_READY);
    {
        testsupport::StdoutRecorder log;
        EXPECT_EQ(Calibration::CalibrateStereo_Oxa(id, leftResult, "{ no", Calibrator::MODEL_RATIONAL),
                  reply(id, "success", "Please derive calibration computation result from infoInt.",
                        Calibrator::STATUS_READY, static_cast<int>(series), "calibrate"));
        EXPECT_TRUE(log.waitFor("ERROR : Stereo calibration failed: [json.exception.parse_error", 1, LIMIT))
            << log.text();
    }
    EXPECT_EQ(Calibration::GetStatus(id), Calibrator::STATUS_READY);
    EXPECT_EQ(Calibration::GetPictureCount(id), static_cast<int>(series));

    // On the calling thread: completed when it returns.
    Calibration::CalibrateStereo(id, leftResult, rightResult, Calibrator::MODEL_RATIONAL);
    EXPECT_EQ(Calibration::GetStatus(id), Calibrator::STATUS_COMPLETED);
    double const firstBaseline = baselineOf(Calibration::GetCalibrationJSON(id, false, ""));
    EXPECT_NEAR(firstBaseline, rig.baseline(), 0.01 * rig.baseline());
    EXPECT_GT(Calibration::GetError(id), 0.0f);

    // One more snapshot makes it ready again; the solve on its own thread ends completed as well.
    int const count = static_cast<int>(series) + 1;
    ASSERT_EQ(snapshotOf(id, rig.render(poses.back())),
              reply(id, "success", "Snapshot recorded.", Calibrator::STATUS_READY, count));
    const std::string started =
        Calibration::CalibrateStereo_Oxa(id, leftResult, rightResult, Calibrator::MODEL_RATIONAL);
    JSON startReply;
    startReply.fromJson(started);
    EXPECT_EQ(startReply.readString("c"), "success");
    EXPECT_EQ(startReply.readInt("ni"), count);
    ASSERT_EQ(statusReaching(id, Calibrator::STATUS_COMPLETED), Calibrator::STATUS_COMPLETED);
    JSON status;
    status.fromJson(Calibration::GetStatus_Oxa(id));
    const std::string result = status.readString("cj");
    EXPECT_EQ(result, Calibration::GetCalibrationJSON(id, false, ""));
    EXPECT_NEAR(baselineOf(result), rig.baseline(), 0.01 * rig.baseline());
    RecordProperty("baseline_error_percent", std::to_string(100.0 * (baselineOf(result) / rig.baseline() - 1.0)));

    EXPECT_TRUE(Calibration::DeleteCalibrator(id));
}

}  // namespace
