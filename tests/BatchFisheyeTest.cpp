// lensquire-batch with --model fisheye: its binary on views rendered through known equidistant
// cameras (the renderer's own projection), one camera and a pair, the result files, the exports,
// the undistortion, and the refusals.
#include "ChildProcess.h"
#include "FisheyeSolve.h"
#include "JSON.h"
#include "TargetRenderer.h"
#include "ViewGeometry.h"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using testsupport::Camera;
using testsupport::Pose;
using testsupport::TargetRenderer;

constexpr std::chrono::minutes RUN_LIMIT{10};
constexpr double HDIST = 0.03;

fs::path scratch() {
    static const fs::path directory = [] {
        const fs::path d = fs::temp_directory_path() / ("BatchFisheyeTest-" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return directory;
}

class ScratchCleanup : public ::testing::Environment {
public:
    void TearDown() override { if (!getenv("KEEP")) fs::remove_all(scratch()); }
};
auto const* const cleanup = ::testing::AddGlobalTestEnvironment(new ScratchCleanup);

testsupport::ProgramRun batch(std::vector<std::string> args) {
    args.insert(args.begin(), LENSQUIRE_BATCH_BINARY);
    return testsupport::runProgram(args, RUN_LIMIT);
}

std::string readText(fs::path const& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

testsupport::SheetLayout layout() {
    testsupport::SheetLayout sheet;
    sheet.hdist = HDIST;
    sheet.circleRadius = 0.2;
    return sheet;
}

// The right camera of the pair: another equidistant lens.
Camera rightFisheye() {
    Camera camera = testsupport::wideFisheye();
    camera.K = cv::Matx33d(305, 0, 396.0, 0, 304, 303.5, 0, 0, 1);
    camera.distCoeffs = (cv::Mat_<double>(1, 4) << 0.05, -0.015, 0.003, -0.0004);
    return camera;
}

// The pair's right camera relative to the left: x_right = R x_left + T, a baseline of 0.1 m.
cv::Matx33d rigRotation() {
    cv::Matx33d R;
    cv::Rodrigues(cv::Vec3d(0.01, -0.04, 0.005), R);
    return R;
}
const cv::Vec3d RIG_T(-0.1, 0.002, 0.001);

Pose rightPose(Pose const& left) {
    cv::Matx33d R;
    cv::Rodrigues(left.rvec, R);
    const cv::Matx33d Rr = rigRotation() * R;
    cv::Vec3d rvec;
    cv::Rodrigues(Rr, rvec);
    return {rvec, rigRotation() * left.tvec + RIG_T};
}

// Sheet poses over the whole of the wide view, edges included, tilted every way; those whose grid
// leaves either view are left out.
std::vector<Pose> fisheyePoses(bool pair) {
    const Camera left = testsupport::wideFisheye(), right = rightFisheye();
    const TargetRenderer l(left, layout()), r(right, layout());
    struct Spot {
        double x, y, distance, yaw, pitch, roll;
    };
    const Spot spots[] = {
        {400, 300, 0.55, 0, 0, 0},     {250, 180, 0.5, 25, -20, 10},    {560, 170, 0.5, -25, -20, -15},
        {230, 430, 0.5, 30, 20, 5},    {570, 430, 0.5, -30, 25, 20},    {140, 300, 0.45, 40, 0, 80},
        {660, 300, 0.45, -40, 5, -80}, {400, 120, 0.45, 0, -35, 90},    {400, 480, 0.45, 5, 35, 90},
        {330, 300, 0.4, 20, 15, 30},   {480, 260, 0.6, -15, -10, -30},  {150, 150, 0.45, 35, -30, 45},
        {650, 460, 0.45, -35, 30, 45}, {640, 140, 0.45, -35, -30, -45}, {160, 460, 0.45, 35, 30, -45}};
    std::vector<Pose> poses;
    for (Spot const& s : spots) {
        const Pose pose = testsupport::poseAt(left, layout(), {s.x, s.y}, 0.75 * s.distance, 0.5 * s.yaw, 0.5 * s.pitch, s.roll);
        if (!l.gridInside(pose) || (pair && !r.gridInside(rightPose(pose)))) continue;
        poses.push_back(pose);
    }
    return poses;
}

void writeViews(TargetRenderer const& renderer, std::vector<Pose> const& poses, fs::path const& folder,
                bool right = false) {
    fs::create_directories(folder);
    testsupport::RenderOptions options;
    options.supersampling = 2;
    options.noiseSigma = 2;
    for (size_t i = 0; i < poses.size(); ++i) {
        char file[32];
        std::snprintf(file, sizeof file, "view%03zu.png", i);
        const Pose pose = right ? rightPose(poses[i]) : poses[i];
        cv::imwrite((folder / file).string(), renderer.render(pose, options).image);
    }
}

// The views of one camera and of the pair, rendered once.
struct Views {
    fs::path left, right;
    size_t count = 0;
};
Views const& views() {
    static const Views rendered = [] {
        Views v;
        v.left = scratch() / "left";
        v.right = scratch() / "right";
        const std::vector<Pose> poses = fisheyePoses(true);
        writeViews(TargetRenderer(testsupport::wideFisheye(), layout()), poses, v.left);
        writeViews(TargetRenderer(rightFisheye(), layout()), poses, v.right, true);
        v.count = poses.size();
        return v;
    }();
    return rendered;
}

cv::Mat resultMatrix(fs::path const& file, std::string const& key) {
    JSON document;
    if (!document.load(file.string())) return cv::Mat();
    return document.readMat(key);
}

std::string resultModel(fs::path const& file) {
    JSON document;
    if (!document.load(file.string())) return "";
    try {
        return document.readString("model");
    } catch (std::exception const&) {
        return "";
    }
}

// fx, fy within 0.1 %, the principal point within 0.5 px, the coefficients close.
void expectCamera(cv::Mat const& K, cv::Mat const& D, Camera const& truth, std::string const& what) {
    ASSERT_EQ(K.size(), cv::Size(3, 3)) << what;
    ASSERT_EQ(D.total(), 4u) << what;
    EXPECT_NEAR(K.at<double>(0, 0), truth.K(0, 0), 0.001 * truth.K(0, 0)) << what;
    EXPECT_NEAR(K.at<double>(1, 1), truth.K(1, 1), 0.001 * truth.K(1, 1)) << what;
    EXPECT_NEAR(K.at<double>(0, 2), truth.K(0, 2), 0.5) << what;
    EXPECT_NEAR(K.at<double>(1, 2), truth.K(1, 2), 0.5) << what;
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(D.at<double>(i), truth.distCoeffs.at<double>(i), 0.01) << what << ", k" << i + 1;
    }
}

// ---------------------------------------------------------------------------------------------
// One camera

class FisheyeCamera : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        out = scratch() / "single";
        fs::create_directories(out);
        run = batch({"--images", views().left.string(), "--model", "fisheye", "--hdist", std::to_string(HDIST),
                     "--quiet", "--undistort", "1", "--output", (out / "cam").string(), "--export_opencv",
                     (out / "cam.yml").string(), "--export_ros", (out / "cam.yaml").string()});
    }
    static fs::path out;
    static testsupport::ProgramRun run;
};
fs::path FisheyeCamera::out;
testsupport::ProgramRun FisheyeCamera::run;

// The solve itself on the true centres: the renderer's projection and cv::fisheye's agree.
TEST(FisheyeSolve, TrueCentresGiveTheCamera) {
    const TargetRenderer renderer(testsupport::wideFisheye(), layout());
    std::vector<std::vector<cv::Point2d>> points;
    for (Pose const& pose : fisheyePoses(false)) points.push_back(renderer.projectedCentres(pose));
    const auto solution = batch::solveFisheye(points, batch::gridPoints({4, 11}, HDIST), {800, 600}, 5, nullptr);
    expectCamera(solution.camera.K, solution.camera.dist, testsupport::wideFisheye(), "true centres");
    EXPECT_LT(solution.rms, 1e-3);
}

TEST_F(FisheyeCamera, FindsTheLensAndNamesItsModel) {
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
    std::cout << run.output << run.errors;
    expectCamera(resultMatrix(out / "cam.json", "cameraMatrix"), resultMatrix(out / "cam.json", "distCoefs"),
                 testsupport::wideFisheye(), "the camera");
    EXPECT_EQ(resultModel(out / "cam.json"), "fisheye");
}

}  // namespace
