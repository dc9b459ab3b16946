// lensquire-batch with --model fisheye: its binary on views rendered through known equidistant
// cameras (the renderer's own projection), one camera and a pair, the result files, the exports,
// the undistortion, and the refusals.
#include "Calibrator.h"
#include "ChildProcess.h"
#include "FisheyeSolve.h"
#include "JSON.h"
#include "StdoutRecorder.h"
#include "StereoExportChecks.h"
#include "TargetRenderer.h"
#include "ToolScratch.h"
#include "ViewGeometry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using testsupport::Camera;
using testsupport::Pose;
using testsupport::readText;
using testsupport::TargetRenderer;

constexpr std::chrono::minutes RUN_LIMIT{10};
// The renderers and each --hdist given to the tool share this value in metres, so solved
// translations come out in the units of RIG_T. Changing it for one side alone would scale the
// baseline.
constexpr double HDIST = 0.03;

// Every file of these tests lies in one folder, removed at the end.
const testsupport::ToolScratch tool("BatchFisheyeTest", LENSQUIRE_BATCH_BINARY, RUN_LIMIT);
fs::path scratch() { return tool.folder(); }
testsupport::ProgramRun batch(std::vector<std::string> const& args) { return tool.run(args); }

testsupport::SheetLayout layout() {
    testsupport::SheetLayout sheet;
    sheet.hdist = HDIST;
    sheet.circleRadius = 0.2;
    return sheet;
}

// The right camera of the pair: another equidistant lens.
Camera rightFisheye() {
    // Starts from the left lens and replaces its matrix and coefficients, so the image size and
    // the projection stay those of wideFisheye().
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

// Carries a sheet pose from the left camera into the right. With x_left = R X + t, x_right = rig
// (R X + t) + T, so the rotation is rig * R, in that order, and the translation is rig * t + T.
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
    // The order of the returned poses is fixed by the table below, and other code relies on it:
    // writeViews numbers its files by index, and the undistortion test turns a file's number back
    // into a pose.
    const Camera left = testsupport::wideFisheye(), right = rightFisheye();
    const TargetRenderer l(left, layout()), r(right, layout());
    struct Spot {
        double x, y, distance, yaw, pitch, roll;
    };
    // Columns are the pixel of the left image where the grid is placed, the distance, then yaw,
    // pitch and roll in degrees. Distance, yaw and pitch are scaled down before use.
    const Spot spots[] = {
        {400, 300, 0.55, 0, 0, 0},     {250, 180, 0.5, 25, -20, 10},    {560, 170, 0.5, -25, -20, -15},
        {230, 430, 0.5, 30, 20, 5},    {570, 430, 0.5, -30, 25, 20},    {140, 300, 0.45, 40, 0, 80},
        {660, 300, 0.45, -40, 5, -80}, {400, 120, 0.45, 0, -35, 90},    {400, 480, 0.45, 5, 35, 90},
        {330, 300, 0.4, 20, 15, 30},   {480, 260, 0.6, -15, -10, -30},  {150, 150, 0.45, 35, -30, 45},
        {650, 460, 0.45, -35, 30, 45}, {640, 140, 0.45, -35, -30, -45}, {160, 460, 0.45, 35, 30, -45}};
    std::vector<Pose> poses;
    for (Spot const& s : spots) {
        // The table's values are shrunk here: {250, 180, 0.5, 25, -20, 10} becomes a distance of
        // 0.375, yaw 12.5 and pitch -10, while roll stays 10.
        const Pose pose =
            testsupport::poseAt(left, layout(), {s.x, s.y}, 0.75 * s.distance, 0.5 * s.yaw, 0.5 * s.pitch, s.roll);
        // Without `pair` the right camera is not consulted, so the single list holds at least the
        // poses of the pair's list and the same index can mean different poses in the two.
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
        // Room enough for any index: "view", up to 20 digits of a 64-bit size_t, ".png" and the
        // terminator take 29 bytes.
        char file[32];
        // Three digits with leading zeros keep name order equal to pose order up to 1000 views,
        // and the left and right images of one pose get the same name in their two folders.
        std::snprintf(file, sizeof file, "view%03zu.png", i);
        // The poses passed in are those of the left camera for both folders; the right view is
        // derived here, so callers must not convert them beforehand.
        const Pose pose = right ? rightPose(poses[i]) : poses[i];
        cv::imwrite((folder / file).string(), renderer.render(pose, options).image);
    }
}

// The views of one camera and of the pair, rendered once.
struct Views {
    fs::path left, right;
    size_t count = 0;
};
// A function-local static: the first caller pays for the rendering and later callers get the same
// folders. Both folders come from one pose list, which is what makes equally numbered files a
// stereo pair.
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

// A file that does not load gives an empty matrix, so the size checks of the callers fail with a
// message before any element is read.
cv::Mat resultMatrix(fs::path const& file, std::string const& key) {
    JSON document;
    if (!document.load(file.string())) return cv::Mat();
    return document.readMat(key);
}

// Returns an empty string both when the file does not load and when reading the model throws, so a
// comparison with "fisheye" fails as an ordinary mismatch instead of ending the test with an
// exception.
std::string resultModel(fs::path const& file) {
    JSON document;
    if (!document.load(file.string())) return "";
    try {
        return document.readString("model");
    } catch (std::exception const&) {
        return "";
    }
}

// fx, fy within `share` (0.1 %), the principal point within `pixels` (0.5 px), the coefficients close.
void expectCamera(cv::Mat const& K, cv::Mat const& D, Camera const& truth, std::string const& what,
                  double share = 0.001, double pixels = 0.5) {
    // These two assertions guard the element reads below, which would go out of bounds on an empty
    // matrix. A failed ASSERT leaves this helper but not the calling test, which goes on with its
    // next line.
    ASSERT_EQ(K.size(), cv::Size(3, 3)) << what;
    ASSERT_EQ(D.total(), 4u) << what;
    EXPECT_NEAR(K.at<double>(0, 0), truth.K(0, 0), share * truth.K(0, 0)) << what;
    EXPECT_NEAR(K.at<double>(1, 1), truth.K(1, 1), share * truth.K(1, 1)) << what;
    EXPECT_NEAR(K.at<double>(0, 2), truth.K(0, 2), pixels) << what;
    EXPECT_NEAR(K.at<double>(1, 2), truth.K(1, 2), pixels) << what;
    for (int i = 0; i < 4; ++i) {
        // The bound is absolute, unlike that of fx and fy: the right lens has k4 = -0.0004, and
        // 0.1 % of that would be 4e-7, far too tight to demand of a solve.
        EXPECT_NEAR(D.at<double>(i), truth.distCoeffs.at<double>(i), 0.01) << what << ", k" << i + 1;
    }
}

// ---------------------------------------------------------------------------------------------
// One camera

class FisheyeCamera : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so its tests share one run through the static
    // members. Each of them checks the exit code first, since a failed run leaves nothing to read.
    static void SetUpTestSuite() {
        out = scratch() / "single";
        fs::create_directories(out);
        // std::to_string writes six decimals, so 0.03 goes out as 0.030000. An HDIST with more
        // digits would reach the tool rounded while the renderer used it in full.
        run = batch({"--images", views().left.string(), "--model", "fisheye", "--hdist", std::to_string(HDIST),
                     "--undistort", "3", "--output", (out / "cam").string(), "--export_opencv",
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
    // No image is rendered or searched here, so detection errors play no part. The 44 centres of a
    // view must come in the order of gridPoints, since the solve matches them by index.
    for (Pose const& pose : fisheyePoses(false)) points.push_back(renderer.projectedCentres(pose));
    auto const solution = batch::solveFisheye(points, batch::gridPoints({4, 11}, HDIST), {800, 600}, 5, nullptr);
    expectCamera(solution.camera.K, solution.camera.dist, testsupport::wideFisheye(), "true centres");
    // In pixels. The points are free of noise, so what remains is the difference between the two
    // projections and the solver's own convergence.
    EXPECT_LT(solution.rms, 1e-3);
}

TEST_F(FisheyeCamera, FindsTheLensAndNamesItsModel) {
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
    expectCamera(resultMatrix(out / "cam.json", "cameraMatrix"), resultMatrix(out / "cam.json", "distCoefs"),
                 testsupport::wideFisheye(), "the camera");
    EXPECT_EQ(resultModel(out / "cam.json"), "fisheye");
}

// A view that leaves the solve ill-conditioned (the grid seen from 100 km: a thousandth of a pixel across, its pose
// beyond recovery) is left out and named; the solve of the others stands.
TEST(FisheyeSolve, IllConditionedViewIsLeftOutAndNamed) {
    const TargetRenderer renderer(testsupport::wideFisheye(), layout());
    std::vector<std::vector<cv::Point2d>> points;
    for (Pose const& pose : fisheyePoses(false)) points.push_back(renderer.projectedCentres(pose));
    // The bad view goes into the middle on purpose: the poses after it move up by one, so the
    // checks would notice indices counted after the removal instead of in the input list.
    const size_t far = 2;
    points.insert(points.begin() + far, renderer.projectedCentres(testsupport::poseAt(
                                            testsupport::wideFisheye(), layout(), {400, 300}, 100000.0, 0, 0, 0)));
    std::vector<size_t> dropped;
    // The callback receives the index of a view left out, counted in `points` as passed in.
    auto const solution = batch::solveFisheye(points, batch::gridPoints({4, 11}, HDIST), {800, 600}, 5,
                                              [&](size_t view) { dropped.push_back(view); });
    EXPECT_EQ(dropped, std::vector<size_t>{far});
    // `used` lists the input indices of the views kept: one fewer than the input, and index 2 must
    // be missing from it.
    EXPECT_EQ(solution.used.size(), points.size() - 1);
    EXPECT_EQ(std::count(solution.used.begin(), solution.used.end(), far), 0);
    expectCamera(solution.camera.K, solution.camera.dist, testsupport::wideFisheye(), "without the far view");
}

TEST_F(FisheyeCamera, ExportsReadBackWithTheModelNamed) {
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
    // The result file is the reference here, not the rendered lens, so this test judges how the
    // exports are written and not how good the solve is.
    const cv::Mat K = resultMatrix(out / "cam.json", "cameraMatrix"), D = resultMatrix(out / "cam.json", "distCoefs");

    cv::FileStorage opencv((out / "cam.yml").string(), cv::FileStorage::READ);
    ASSERT_TRUE(opencv.isOpened());
    EXPECT_EQ(static_cast<int>(opencv["image_width"]), 800);
    EXPECT_EQ(static_cast<int>(opencv["image_height"]), 600);
    EXPECT_EQ(static_cast<std::string>(opencv["distortion_model"]), "fisheye");
    EXPECT_EQ(static_cast<int>(opencv["fisheye_model"]), 1);
    cv::Mat exportedK, exportedD;
    opencv["camera_matrix"] >> exportedK;
    opencv["distortion_coefficients"] >> exportedD;
    // A norm of exactly 0 asks that every double survive the trip through both files unchanged, so
    // an export with fewer digits would fail here.
    EXPECT_EQ(cv::norm(exportedK, K), 0);
    ASSERT_EQ(exportedD.total(), 4u);
    // Both are brought to a single row first, because cv::norm throws on matrices of different
    // shape and a column of four is as good as a row.
    EXPECT_EQ(cv::norm(exportedD.reshape(1, 1), D.reshape(1, 1)), 0);

    // The ROS file is plain YAML; OpenCV's reader takes it once given the directive it wants.
    const std::string text = "%YAML:1.0\n" + readText(out / "cam.yaml");
    // MEMORY makes the first argument the document's content instead of a file name.
    cv::FileStorage ros(text, cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_YAML);
    ASSERT_TRUE(ros.isOpened());
    // ROS calls this lens model equidistant, while the OpenCV export and the result file say
    // fisheye.
    EXPECT_EQ(static_cast<std::string>(ros["distortion_model"]), "equidistant");
    EXPECT_EQ(static_cast<int>(ros["image_width"]), 800);
    EXPECT_EQ(static_cast<int>(ros["distortion_coefficients"]["rows"]), 1);
    EXPECT_EQ(static_cast<int>(ros["distortion_coefficients"]["cols"]), 4);
    std::vector<double> coefficients, matrix;
    ros["distortion_coefficients"]["data"] >> coefficients;
    ros["camera_matrix"]["data"] >> matrix;
    ASSERT_EQ(coefficients.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(coefficients[i], D.at<double>(i), 1e-12);
    ASSERT_EQ(matrix.size(), 9u);
    // The nine values run row by row, so index 0 is fx and index 2 is cx; written column by
    // column, cx would stand at index 6.
    EXPECT_NEAR(matrix[0], K.at<double>(0, 0), 1e-9);
    EXPECT_NEAR(matrix[2], K.at<double>(0, 2), 1e-9);
}

// The largest distance of a grid centre from the straight line through its row or column on the
// sheet.
double largestBend(std::vector<cv::Point2f> const& centres) {
    std::map<int, std::vector<cv::Point2f>> lines;  // rows by -1 - r, columns by sheet x
    for (int r = 0; r < 11; ++r) {
        for (int c = 0; c < 4; ++c) {
            lines[-1 - r].push_back(centres[r * 4 + c]);
            lines[2 * c + r % 2].push_back(centres[r * 4 + c]);
        }
    }
    double largest = 0;
    for (auto const& [key, points] : lines) {
        cv::Vec4f line;
        cv::fitLine(points, line, cv::DIST_L2, 0, 1e-6, 1e-6);
        for (cv::Point2f const& p : points) {
            // fitLine gives a unit direction (line[0], line[1]) and a point (line[2], line[3]), so
            // the cross product is the distance itself. For direction (1, 0) through (0, 5), the
            // point (3, 7) gives 3 * 0 - 2 * 1 = -2, a distance of 2 pixels.
            largest =
                std::max(largest, std::abs(static_cast<double>((p.x - line[2]) * line[1] - (p.y - line[3]) * line[0])));
        }
    }
    return largest;
}

TEST_F(FisheyeCamera, UndistortedFramesHaveStraightLines) {
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
    EXPECT_NE(run.errors.find("(fisheye, balance 0.00: "), std::string::npos) << run.errors;
    std::ifstream reportFile(out / "cam.report.json");
    const nlohmann::json views = nlohmann::json::parse(reportFile)["views"];
    // Must be the list views() rendered, hence `true`: with `false` more poses could pass the
    // check, and the numbers in the file names would point at the wrong ones.
    const std::vector<Pose> poses = fisheyePoses(true);
    const TargetRenderer renderer(testsupport::wideFisheye(), layout());
    double mostBent = 0;
    int straightened = 0;
    // With 12 kept views, the three pictures show kept views 0, 4 and 8.
    for (size_t k = 0; k < 3; ++k) {
        // Undistorted picture k + 1 is of kept view k * n / 3, a rendered pose named by its file.
        const std::string file = views[k * views.size() / 3]["file"];
        // Undoes the naming of writeViews: "view012.png" gives "012", read in base 10 as 12. A
        // change to that pattern must be made here too.
        const size_t pose = std::stoul(file.substr(4, 3));
        const cv::Mat undistorted = cv::imread((out / ("cam.undistorted-" + std::to_string(k + 1) + ".png")).string());
        ASSERT_FALSE(undistorted.empty());
        std::vector<cv::Point2f> centres;
        // Undistortion can push part of a grid out of the picture, so a grid not found is skipped;
        // the count after the loop keeps the test from passing with nothing measured.
        if (!cv::findCirclesGrid(undistorted, {4, 11}, centres, cv::CALIB_CB_ASYMMETRIC_GRID)) continue;
        const std::vector<cv::Point2d> seen = renderer.projectedCentres(poses[pose]);
        mostBent = std::max(mostBent, largestBend(std::vector<cv::Point2f>(seen.begin(), seen.end())));
        EXPECT_LT(largestBend(centres), 0.3) << file;
        ++straightened;
    }
    EXPECT_GE(straightened, 2);
    EXPECT_GT(mostBent, 3.0);  // the lines of the frames themselves bend
}

// ---------------------------------------------------------------------------------------------
// A pair

double resultBaseline(fs::path const& file) {
    // Accepts T as a row or a column. Without three elements the result is 0, which no comparison
    // with the true baseline accepts.
    const cv::Mat T = resultMatrix(file, "T");
    return T.total() == 3 ? cv::norm(T) : 0;
}

// The pair's run, made once for every test that needs it.
struct PairRun {
    fs::path out;
    testsupport::ProgramRun run;
};
PairRun const& pairRun() {
    static const PairRun made = [] {
        PairRun p;
        p.out = scratch() / "pair";
        fs::create_directories(p.out);
        // This run also feeds later tests: rig.left.json and rig.right.json, the cameras written
        // beside rig.json, serve as input to the read-back, the refusals and the library's stereo
        // solve.
        p.run = batch({"--images", views().left.string(), "--images_right", views().right.string(), "--model",
                       "fisheye", "--hdist", std::to_string(HDIST), "--quiet", "--undistort", "1", "--output",
                       (p.out / "rig").string(), "--export_ros", (p.out / "rig.yaml").string(), "--export_opencv",
                       (p.out / "rig.yml").string()});
        return p;
    }();
    return made;
}

class FisheyePair : public ::testing::Test {
protected:
    // The fixture is built anew for each test, but both references bind to the one static result
    // of pairRun(), which outlives them.
    fs::path const& out = pairRun().out;
    testsupport::ProgramRun const& run = pairRun().run;
};

// Each camera solved alone from the views both see (fewer than the single camera's, so fx and fy
// within 0.5 %, the principal point within 1 px), then the pose with both fixed.
TEST_F(FisheyePair, GivesTheBaselineAndBothCameras) {
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
    // The true baseline is about 0.100025 m, so the tolerance is about half a millimetre.
    EXPECT_NEAR(resultBaseline(out / "rig.json"), cv::norm(RIG_T), 0.005 * cv::norm(RIG_T));
    EXPECT_EQ(resultModel(out / "rig.json"), "fisheye");
    // The pair's views include grids near the fisheye's rim, where a circle's blob centre lies off the
    // image of its centre by a few tenths of a pixel: fx and fy within 0.6 %.
    expectCamera(resultMatrix(out / "rig.left.json", "cameraMatrix"), resultMatrix(out / "rig.left.json", "distCoefs"),
                 testsupport::wideFisheye(), "the left camera", 0.006, 1.0);
    // For the right lens 0.6 % allows fx = 305 an error of 1.83 pixels.
    expectCamera(resultMatrix(out / "rig.right.json", "cameraMatrix"),
                 resultMatrix(out / "rig.right.json", "distCoefs"), rightFisheye(), "the right camera", 0.006, 1.0);
    EXPECT_EQ(resultModel(out / "rig.right.json"), "fisheye");
    const cv::Mat R = resultMatrix(out / "rig.json", "R");
    // Needed before the subtraction below, which throws on matrices of different size.
    ASSERT_EQ(R.size(), cv::Size(3, 3));
    // For small angles this norm is about the square root of 2 times the angle between the
    // rotations, so 2e-3 allows some 0.0014 rad, or 0.08 degrees.
    EXPECT_LT(cv::norm(R - cv::Mat(rigRotation())), 2e-3);
    // The rectification through cv::fisheye lines the pair up.
    const std::string text = "%YAML:1.0\n" + readText(out / "rig_right.yaml");
    cv::FileStorage ros(text, cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_YAML);
    EXPECT_EQ(static_cast<std::string>(ros["distortion_model"]), "equidistant");
    std::ifstream reportFile(out / "rig.report.json");
    const nlohmann::json report = nlohmann::json::parse(reportFile);
    EXPECT_EQ(report["model"], "fisheye");
    EXPECT_TRUE(fs::exists(out / "rig.undistorted-1.png"));
}

TEST_F(FisheyePair, ExportsReadBackUnderTheirNames) {
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
    testsupport::expectStereoExports(out / "rig.json", "rig", out / "rig.yml", out / "rig.yaml", "equidistant", 4,
                                     true);
}

TEST_F(FisheyePair, CameraFilesAreReadBack) {
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
    const fs::path again = scratch() / "pair-files";
    fs::create_directories(again);
    auto const files =
        batch({"--images", views().left.string(), "--images_right", views().right.string(), "--model", "fisheye",
               "--hdist", std::to_string(HDIST), "--quiet", "--left_calibration", (out / "rig.left.json").string(),
               "--right_calibration", (out / "rig.right.json").string(), "--output", (again / "rig").string()});
    ASSERT_EQ(files.exitCode, 0) << files.output << files.errors;
    EXPECT_NEAR(resultBaseline(again / "rig.json"), cv::norm(RIG_T), 0.005 * cv::norm(RIG_T));
    // A norm of exactly 0 shows that the camera given by file comes through the stereo solve
    // unaltered; only the pose between the cameras is found anew.
    EXPECT_EQ(cv::norm(resultMatrix(again / "rig.json", "cameraMatrix2"),
                       resultMatrix(out / "rig.right.json", "cameraMatrix")),
              0);
}

// A result file of the rational model, as the library writes it.
fs::path pinholeFile() {
    // Called for each PINHOLE in a case's options, twice for some; each call writes the same
    // content to the same path, so repeats do no harm.
    const fs::path path = scratch() / "pinhole.json";
    JSON document;
    document.addInt("sensor", Calibrator::MONOCULAR);
    document.addDouble("error", 0.1);
    document.addInt("imgWidth", 800);
    document.addInt("imgHeight", 600);
    document.addMat("cameraMatrix", cv::Mat(testsupport::wideFisheye().K));
    // The expected refusal "(14 coefficients)" quotes this width, so the two must change together.
    // No "model" entry is written.
    document.addMat("distCoefs", cv::Mat::zeros(1, 14, CV_64F));
    // EXPECT and not ASSERT, since gtest's fatal assertions can stand only in functions returning
    // void.
    EXPECT_TRUE(document.save(path.string()));
    return path;
}

struct Refusal {
    std::string name;
    std::vector<std::string> options;  // besides the pair's inputs; FISHEYE and PINHOLE name the files
    // In the cases below, 1 goes with calibration files that do not suit the run and 2 with
    // options that contradict each other.
    int exitCode;
    // Searched for as a part of the error output, so a fragment will do: "' holds a fisheye camera
    // and '" is the piece between two quoted file names.
    std::string line;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Refusal;
// without it, failures would show the parameter as raw bytes.
void PrintTo(Refusal const& refusal, std::ostream* out) { *out << refusal.name; }

class FisheyeRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(FisheyeRefuses, WithALineAndNoResult) {
    // The FISHEYE option stands for a file of this run, so a refusal means something only if the
    // run succeeded.
    ASSERT_EQ(pairRun().run.exitCode, 0) << pairRun().run.errors;
    // A folder for each case keeps the final check honest: a rig.json found there can come only
    // from this case.
    const fs::path folder = scratch() / ("refused-" + GetParam().name);
    fs::create_directories(folder);
    std::vector<std::string> args{"--images",
                                  views().left.string(),
                                  "--images_right",
                                  views().right.string(),
                                  "--hdist",
                                  std::to_string(HDIST),
                                  "--quiet",
                                  "--output",
                                  (folder / "rig").string()};
    for (std::string const& option : GetParam().options) {
        // The placeholders are resolved here because gtest builds the parameter table before any
        // test runs, and real paths in it would set off the rendering and the pair's run at that
        // point.
        args.push_back(option == "FISHEYE"   ? (pairRun().out / "rig.left.json").string()
                       : option == "PINHOLE" ? pinholeFile().string()
                                             : option);
    }
    auto const refused = batch(args);
    EXPECT_EQ(refused.exitCode, GetParam().exitCode) << refused.errors;
    EXPECT_NE(refused.errors.find(GetParam().line), std::string::npos) << refused.errors;
    EXPECT_FALSE(fs::exists(folder / "rig.json"));
}

// The last argument makes each Refusal's name part of the test's name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FisheyeRefuses,
    ::testing::Values(Refusal{"mixed_pair",
                              {"--model", "fisheye", "--left_calibration", "FISHEYE", "--right_calibration", "PINHOLE"},
                              1,
                              "' holds a fisheye camera and '"},
                      Refusal{"mixed_pair_pinhole_asked",
                              {"--left_calibration", "PINHOLE", "--right_calibration", "FISHEYE"},
                              1,
                              "the two cameras of a pair must be of one model"},
                      Refusal{"pinhole_read_as_fisheye",
                              {"--model", "fisheye", "--left_calibration", "PINHOLE", "--right_calibration", "PINHOLE"},
                              1,
                              "holds a pinhole camera (14 coefficients), not a fisheye one"},
                      Refusal{"fisheye_read_as_pinhole",
                              {"--left_calibration", "FISHEYE", "--right_calibration", "FISHEYE"},
                              1,
                              "holds a fisheye camera: give --model fisheye to use it"},
                      Refusal{
                          "refine", {"--model", "fisheye", "--refine"}, 2, "--refine works with the pinhole models"}),
    [](::testing::TestParamInfo<Refusal> const& info) { return info.param.name; });

// The library's stereo solve from files (Lensquire's --calib_left and --calib_right) refuses a
// fisheye result by its model rather than reading its coefficients as a pinhole camera's.
TEST_F(FisheyePair, LibraryStereoSolveRefusesFisheyeFiles) {
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    Calibrator calibrator({4, 11}, static_cast<float>(HDIST), Calibrator::STEREO, 800, 600);
    const TargetRenderer left(testsupport::wideFisheye(), layout()), right(rightFisheye(), layout());
    // Sound true centres are supplied for both cameras, in matching order, so that a failure can
    // be put down to the camera files and not to a lack of points.
    for (Pose const& pose : fisheyePoses(true)) {
        calibrator.AddStereoPoints(left.projectedCentres(pose), right.projectedCentres(rightPose(pose)));
    }
    float error = 0;
    std::string log;
    {
        // The recorder lives in its own block: the text is copied out before it is destroyed, and
        // the checks run after it is gone.
        const testsupport::StdoutRecorder recorder;
        error = calibrator.ComputeCalibrationStereo((out / "rig.left.json").string(), (out / "rig.right.json").string(),
                                                    Calibrator::MODEL_RATIONAL, true);
        log = recorder.text();
    }
    EXPECT_LE(error, 0);
    EXPECT_NE(calibrator.GetStatus(), Calibrator::STATUS_COMPLETED);
    EXPECT_NE(log.find("holds a fisheye camera, which the stereo solve does not take"), std::string::npos) << log;
}

}  // namespace
