// Guided capture end to end: the shipped pose model, and a calibrator led through it by rendered
// frames of the webcam until it solves by itself.
#include "Calibrator.h"
#include "DefaultPoseModel.h"
#include "JSON.h"
#include "Log.h"
#include "PoseModelFiles.h"
#include "SampleFrames.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::Pose;
using testsupport::PosePlacement;
using testsupport::TargetRenderer;
using PoseCentres = std::vector<cv::Point2f>;

const std::string SHIPPED_MODEL = std::string(LENSQUIRE_SOURCE_DIR) + "/share/pose_model_640x480.json";
const cv::Size FRAME(640, 480);
const cv::Size PATTERN(4, 11);
constexpr size_t CIRCLES = 44;

// The poses of a model file, each checked to be a column of two-channel float centres.
std::vector<PoseCentres> readModel(std::string const& path) {
    JSON model;
    EXPECT_TRUE(model.load(path)) << path;
    EXPECT_EQ(model.readInt("imgWidth"), FRAME.width);
    EXPECT_EQ(model.readInt("imgHeight"), FRAME.height);
    std::vector<PoseCentres> poses;
    int const count = model.readInt("count");
    for (int k = 0; k < count; ++k) {
        const cv::Mat pose = model.readMat("points" + std::to_string(k));
        EXPECT_EQ(pose.type(), CV_32FC2) << "pose " << k;
        EXPECT_EQ(pose.cols, 1) << "pose " << k;
        if (pose.type() == CV_32FC2) poses.push_back(PoseCentres(pose.begin<cv::Point2f>(), pose.end<cv::Point2f>()));
    }
    return poses;
}

cv::Point2f centroid(PoseCentres const& centres) {
    cv::Point2f sum(0, 0);
    for (cv::Point2f const& c : centres) sum += c;
    return sum / static_cast<float>(centres.size());
}

// The side of the square with the area of the pose's tightest box, as a share of the frame's.
double spread(PoseCentres const& centres) {
    const cv::Size2f box = cv::minAreaRect(centres).size;
    return std::sqrt(box.area() / static_cast<double>(FRAME.area()));
}

class GuidedCapture : public ::testing::Test {
protected:
    void SetUp() override { Log::LOG_LEVEL = Log::LEVEL_ERROR; }
    void TearDown() override { Log::LOG_LEVEL = Log::LEVEL_DEBUG; }

    TargetRenderer const& renderer = testsupport::webcamRenderer();
};

// The shipped file is what recording the default views gives today, and it leads the operator
// over the whole frame, near and far.
TEST_F(GuidedCapture, ShippedModelIsTheRecordingOfTheDefaultViewsAndCoversTheFrame) {
    const std::vector<PoseCentres> shipped = readModel(SHIPPED_MODEL);
    ASSERT_GE(shipped.size(), 10u);
    ASSERT_LE(shipped.size(), 15u);

    bool quadrantHolds[2][2] = {};
    double nearest = 0, farthest = 1;
    for (PoseCentres const& pose : shipped) {
        ASSERT_EQ(pose.size(), CIRCLES);
        for (cv::Point2f const& c : pose) EXPECT_TRUE(cv::Rect2f(0, 0, FRAME.width, FRAME.height).contains(c)) << c;
        const cv::Point2f m = centroid(pose);
        quadrantHolds[m.y < FRAME.height / 2.0f ? 0 : 1][m.x < FRAME.width / 2.0f ? 0 : 1] = true;
        nearest = std::max(nearest, spread(pose));
        farthest = std::min(farthest, spread(pose));
    }
    EXPECT_TRUE(quadrantHolds[0][0] && quadrantHolds[0][1] && quadrantHolds[1][0] && quadrantHolds[1][1]);
    EXPECT_GT(nearest, 0.5);
    EXPECT_LT(farthest, 0.3);

    const std::vector<Pose> views = testsupport::defaultModelPoses();
    for (size_t k = 0; k < views.size(); ++k) EXPECT_TRUE(renderer.gridInside(views[k])) << "pose " << k;

    // Recording again, from an empty working directory into a relative path, leaves only the model
    // there and reproduces the shipped centres: a change of the views or of the renderer without
    // regenerating the file shows here.
    std::vector<fs::path> left;
    std::vector<PoseCentres> fresh;
    {
        const testsupport::ScratchDirectory scratch(true);
        Log::LOG_LEVEL = 0;  // the recorder warns about every two-channel pose it writes
        EXPECT_TRUE(testsupport::recordPoseModel(renderer, views, "model.json"));
        for (fs::directory_entry const& entry : fs::directory_iterator(".")) left.push_back(entry.path().filename());
        Log::LOG_LEVEL = Log::LEVEL_ERROR;
        fresh = readModel("model.json");
    }
    EXPECT_EQ(left, std::vector<fs::path>{"model.json"});
    ASSERT_EQ(fresh.size(), shipped.size()) << "regenerate the model with MakePoseModel";
    for (size_t k = 0; k < shipped.size(); ++k) {
        for (size_t i = 0; i < CIRCLES; ++i) {
            ASSERT_LT(cv::norm(fresh[k][i] - shipped[k][i]), 0.01)
                << "pose " << k << ", circle " << i << ": regenerate the model with MakePoseModel";
        }
    }
}

// Views that the assistant must not take for pose k: the pose before it (the last pose for the
// first), and the pose itself moved by 8 % of the frame width towards the centre or rolled by
// 20 degrees. Each still shows the whole grid, and scores well above the threshold.
std::vector<Pose> mismatchesOf(size_t k) {
    const testsupport::Camera camera = testsupport::typicalWebcam();
    const testsupport::SheetLayout layout;
    std::vector<PosePlacement> const& placements = testsupport::defaultModelPlacements();
    PosePlacement shifted = placements[k];
    shifted.x += shifted.x < 0.5 ? 0.08 : -0.08;
    PosePlacement rolled = placements[k];
    rolled.roll += 20;
    return {poseOf(camera, layout, placements[(k + placements.size() - 1) % placements.size()]),
            poseOf(camera, layout, shifted), poseOf(camera, layout, rolled)};
}

// Polls until the detached solve has completed or the deadline passes; the statuses seen on the
// way, without repeats.
std::vector<int> statusesUntilCompleted(Calibrator& calibrator) {
    using namespace std::chrono_literals;
    auto const deadline = std::chrono::steady_clock::now() + 120s;
    std::vector<int> seen;
    while (std::chrono::steady_clock::now() < deadline) {
        int const status = calibrator.GetStatus();
        if (seen.empty() || seen.back() != status) seen.push_back(status);
        if (status == Calibrator::STATUS_COMPLETED) break;
        std::this_thread::sleep_for(5ms);
    }
    return seen;
}

// Position in the order a guided solve goes through, -1 for a status that does not belong to it.
int stageOf(int status) {
    switch (status) {
        case Calibrator::STATUS_READY: return 0;
        case Calibrator::STATUS_PROGRESS: return 1;
        case Calibrator::STATUS_COMPLETED: return 2;
        default: return -1;
    }
}

// Each pose is first shown wrongly a few times, which adds nothing and keeps the assistant on it,
// then as recorded, which adds one snapshot and moves on; the last one starts the rational solve.
TEST_F(GuidedCapture, LeadsThroughTheShippedModelAndSolvesTheRenderingCamera) {
    Calibrator calibrator(PATTERN, static_cast<float>(renderer.layout().hdist), Calibrator::MONOCULAR, FRAME.width,
                          FRAME.height);
    calibrator.EnableAssistant(SHIPPED_MODEL);
    const std::vector<Pose> poses = testsupport::defaultModelPoses();
    ASSERT_EQ(calibrator.GetAssistantGoal(), static_cast<int>(poses.size()));

    std::vector<cv::Point2d> centres;
    for (size_t k = 0; k < poses.size(); ++k) {
        int const before = static_cast<int>(k);
        for (Pose const& wrong : mismatchesOf(k)) {
            cv::Mat frame = renderer.render(wrong).image;  // fresh: detection draws on its frame
            ASSERT_TRUE(calibrator.DetectPoints(frame, centres, false)) << "mismatch of pose " << k;
            ASSERT_EQ(calibrator.GetNumberOfRecords(), before) << "a mismatch of pose " << k << " was taken";
        }
        cv::Mat frame = renderer.render(poses[k]).image;
        ASSERT_TRUE(calibrator.DetectPoints(frame, centres, false)) << "pose " << k;
        ASSERT_EQ(calibrator.GetNumberOfRecords(), before + 1) << "pose " << k << " was not taken";
        if (k + 1 < poses.size()) {
            ASSERT_EQ(calibrator.GetAssistantGoal(), static_cast<int>(poses.size()));
        }
    }

    const std::vector<int> seen = statusesUntilCompleted(calibrator);
    ASSERT_EQ(seen.back(), Calibrator::STATUS_COMPLETED) << "no completed solve before the deadline";
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_NE(stageOf(seen[i]), -1) << "status " << seen[i];
        if (i > 0) {
            EXPECT_GT(stageOf(seen[i]), stageOf(seen[i - 1])) << "status " << seen[i] << " after " << seen[i - 1];
        }
    }
    EXPECT_EQ(calibrator.GetAssistantGoal(), -1);
    EXPECT_EQ(calibrator.GetNumberOfRecords(), static_cast<int>(poses.size()));

    const cv::Matx33d truth = renderer.camera().K;
    const cv::Mat K = calibrator.GetK();
    ASSERT_EQ(K.size(), cv::Size(3, 3));
    EXPECT_EQ(calibrator.GetDistCoefs().cols, 14) << "the guided solve uses the rational model";
    EXPECT_NEAR(K.at<double>(0, 0), truth(0, 0), 0.01 * truth(0, 0));
    EXPECT_NEAR(K.at<double>(1, 1), truth(1, 1), 0.01 * truth(1, 1));
    double const principalPointError =
        cv::norm(cv::Point2d(K.at<double>(0, 2), K.at<double>(1, 2)) - cv::Point2d(truth(0, 2), truth(1, 2)));
    EXPECT_LT(principalPointError, 3.0);
    RecordProperty("fx_error_percent", std::to_string(100.0 * (K.at<double>(0, 0) / truth(0, 0) - 1.0)));
    RecordProperty("fy_error_percent", std::to_string(100.0 * (K.at<double>(1, 1) / truth(1, 1) - 1.0)));
    RecordProperty("principal_point_error_px", std::to_string(principalPointError));
    RecordProperty("rms_px", std::to_string(calibrator.GetRMS()));
}

}  // namespace
