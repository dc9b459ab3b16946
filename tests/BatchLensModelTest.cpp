// The report of lensquire-batch for wide lenses: the assessment of a fisheye camera (uncertainty,
// cross-validation, residuals, distortion), and the verdict's advice to solve with --model fisheye
// when a pinhole model fits the lens poorly toward the edge, which ordinary lenses never get.
#include "BatchOptions.h"
#include "ChildProcess.h"
#include "FisheyeSolve.h"
#include "TargetRenderer.h"
#include "ToolScratch.h"
#include "ViewGeometry.h"
#include "assessment/CalibrationAssessment.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>

namespace {

namespace fs = std::filesystem;
using testsupport::Camera;
using testsupport::Pose;
using testsupport::TargetRenderer;

constexpr std::chrono::minutes RUN_LIMIT{10};
constexpr double HDIST = 0.03;

const testsupport::ToolScratch tool("BatchLensModelTest", LENSQUIRE_BATCH_BINARY, RUN_LIMIT);
fs::path scratch() { return tool.folder(); }

testsupport::SheetLayout layout() {
    testsupport::SheetLayout sheet;
    sheet.hdist = HDIST;
    sheet.circleRadius = 0.2;
    return sheet;
}

// Where each view's grid centre goes, its distance and its turns (degrees).
struct Spot {
    double x, y, distance, yaw, pitch, roll;
};

// Sheet poses over the fisheye's frame, the edges included; those whose grid leaves the frame are
// left out.
std::vector<Pose> fisheyePoses() {
    const Camera camera = testsupport::wideFisheye();
    const TargetRenderer renderer(camera, layout());
    const Spot spots[] = {
        {400, 300, 0.42, 0, 0, 0},     {250, 190, 0.38, 12, -10, 10},   {560, 180, 0.38, -12, -10, -15},
        {240, 420, 0.38, 15, 10, 5},   {560, 420, 0.38, -15, 12, 20},   {170, 300, 0.34, 20, 0, 80},
        {630, 300, 0.34, -20, 3, -80}, {400, 140, 0.34, 0, -17, 90},    {400, 460, 0.34, 3, 17, 90},
        {330, 300, 0.3, 10, 8, 30},    {480, 260, 0.45, -8, -5, -30},   {180, 170, 0.34, 17, -15, 45},
        {620, 440, 0.34, -17, 15, 45}, {610, 160, 0.34, -17, -15, -45}, {190, 440, 0.34, 17, 15, -45},
        {400, 300, 0.34, 25, 0, 0},    {400, 300, 0.34, 0, 25, 0},      {300, 240, 0.36, -20, 15, 60}};
    std::vector<Pose> poses;
    for (Spot const& s : spots) {
        const Pose pose = testsupport::poseAt(camera, layout(), {s.x, s.y}, s.distance, s.yaw, s.pitch, s.roll);
        if (renderer.gridInside(pose)) poses.push_back(pose);
    }
    return poses;
}

// A wide rectilinear lens (104 degrees across, 122 along the diagonal) with strong barrel distortion.
Camera wideRectilinear() {
    Camera camera;
    camera.imageSize = {800, 600};
    camera.K = cv::Matx33d(420, 0, 399.5, 0, 420, 301, 0, 0, 1);
    camera.distCoeffs = (cv::Mat_<double>(1, 5) << -0.22, 0.045, 0.0004, -0.0002, -0.003);
    return camera;
}

void writeViews(TargetRenderer const& renderer, std::vector<Pose> const& poses, fs::path const& folder) {
    fs::create_directories(folder);
    testsupport::RenderOptions options;
    options.supersampling = 2;
    options.noiseSigma = 2;
    for (size_t i = 0; i < poses.size(); ++i) {
        char file[32];
        std::snprintf(file, sizeof file, "view%03zu.png", i);
        cv::imwrite((folder / file).string(), renderer.render(poses[i], options).image);
    }
}

testsupport::ProgramRun batch(std::vector<std::string> const& args) { return tool.run(args); }

nlohmann::json readJson(fs::path const& path) {
    std::ifstream file(path);
    return nlohmann::json::parse(file, nullptr, false);
}

// One run of the tool on a rendered set of views, kept for the tests that read its report.
struct ToolRun {
    testsupport::ProgramRun program;
    nlohmann::json report;
};

ToolRun runOn(std::string const& name, Camera const& camera, std::vector<Pose> const& poses, std::string const& model) {
    const fs::path views = scratch() / ("views-" + name);
    if (!fs::exists(views)) writeViews(TargetRenderer(camera, layout()), poses, views);
    const fs::path out = scratch() / (name + "-" + model);
    fs::create_directories(out);
    ToolRun run;
    run.program = batch({"--images", views.string(), "--model", model, "--hdist", std::to_string(HDIST), "--output",
                         (out / "cam").string()});
    run.report = readJson(out / "cam.report.json");
    return run;
}

// The rendered sets and the tool's runs on them, each done once.
ToolRun const& fisheyeRun(std::string const& model) {
    static std::map<std::string, ToolRun> runs;
    auto found = runs.find(model);
    if (found == runs.end())
        found = runs.emplace(model, runOn("fisheye", testsupport::wideFisheye(), fisheyePoses(), model)).first;
    return found->second;
}

// The fisheye views with one more, second in name order: a grid in the frame's corner, turned 45
// degrees about both axes, which the detector finds and which makes cv::fisheye's solve
// ill-conditioned (its check of the pose's conditioning, at the first step's camera).
ToolRun const& fisheyeWithCornerRun() {
    static const ToolRun run = [] {
        const Camera camera = testsupport::wideFisheye();
        std::vector<Pose> poses = fisheyePoses();
        poses.insert(poses.begin() + 1, testsupport::poseAt(camera, layout(), {700, 500}, 0.3, 45, -45, 45));
        return runOn("corner", camera, poses, "fisheye");
    }();
    return run;
}

ToolRun const& wideRectilinearRun() {
    static const ToolRun run =
        runOn("wide", wideRectilinear(), testsupport::variedPoses(wideRectilinear(), layout()), "rational");
    return run;
}

// True centres of the views with noise of `sigma` pixels, seeded.
std::vector<std::vector<cv::Point2d>> noisyCentres(TargetRenderer const& renderer, std::vector<Pose> const& poses,
                                                   double sigma, unsigned seed) {
    cv::RNG random(seed);
    std::vector<std::vector<cv::Point2d>> points;
    for (Pose const& pose : poses) {
        points.push_back(renderer.projectedCentres(pose));
        for (cv::Point2d& p : points.back()) p += cv::Point2d(random.gaussian(sigma), random.gaussian(sigma));
    }
    return points;
}

batch::assessment::CalibrationAssessment assessedFisheye(std::vector<std::vector<cv::Point2d>> const& points,
                                                         bool crossValidate) {
    const std::vector<cv::Point3d> object = batch::gridPoints({4, 11}, HDIST);
    const batch::FisheyeSolution solution = batch::solveFisheye(points, object, {800, 600}, 5, nullptr);
    batch::assessment::AssessmentOptions options;
    options.crossValidate = crossValidate;
    return batch::assessment::CalibrationAssessment(
        solution.camera, batch::MODEL_FISHEYE,
        batch::assessment::assessedViews(std::vector<std::vector<cv::Point3d>>(points.size(), object), points,
                                         solution.camera),
        options);
}

// ---------------------------------------------------------------------------------------------
// The assessment of a fisheye camera

// Rays through the fisheye camera's pixels, to the frame's corners 89 degrees off the axis, are
// those of the renderer's own projection.
TEST(FisheyeAssessment, RaysAreTheLenssOwn) {
    const Camera truth = testsupport::wideFisheye();
    batch::CameraModel camera{cv::Mat(truth.K), truth.distCoeffs, truth.imageSize, true};
    const batch::assessment::ModelValidity validity(camera);
    EXPECT_TRUE(validity.validOverFrame()) << batch::assessment::breakdownName(validity.breakdown());
    for (cv::Point2d const pixel : {cv::Point2d(401.5, 298.25), cv::Point2d(600, 100), cv::Point2d(10, 590),
                                    cv::Point2d(0, 0), cv::Point2d(799, 599), cv::Point2d(799, 300)}) {
        const std::optional<cv::Point2d> ray = validity.rayOf(pixel);
        ASSERT_TRUE(ray.has_value()) << pixel;
        const cv::Point2d expected = testsupport::rayThrough(truth, pixel);
        EXPECT_NEAR(std::atan(std::hypot(ray->x, ray->y)), std::atan(std::hypot(expected.x, expected.y)), 1e-6)
            << pixel;
        EXPECT_NEAR(std::atan2(ray->y, ray->x), std::atan2(expected.y, expected.x), 1e-6) << pixel;
    }
}

// The deviations the assessment gives a fisheye camera's parameters are the scatter of the solve
// over repeated noise; the halves of the views agree to about the uncertainty.
TEST(FisheyeAssessment, DeviationsAreTheScatterOfRepeatedSolves) {
    const TargetRenderer renderer(testsupport::wideFisheye(), layout());
    const std::vector<Pose> poses = fisheyePoses();
    double const sigma = 0.2;
    auto const assessment = assessedFisheye(noisyCentres(renderer, poses, sigma, 1), true);
    ASSERT_TRUE(assessment.uncertainty().reliable()) << assessment.uncertainty().problem();
    auto const& deviations = assessment.uncertainty().deviations();
    ASSERT_EQ(deviations.size(), 8u);
    EXPECT_EQ(deviations[4].first, "k1");
    EXPECT_EQ(deviations[7].first, "k4");

    int const trials = 16;
    std::vector<cv::Mat> values(8);
    const std::vector<cv::Point3d> object = batch::gridPoints({4, 11}, HDIST);
    for (int t = 0; t < trials; ++t) {
        auto const solution =
            batch::solveFisheye(noisyCentres(renderer, poses, sigma, 100 + t), object, {800, 600}, 5, nullptr);
        cv::Mat const& K = solution.camera.K;
        double const parameters[] = {K.at<double>(0, 0), K.at<double>(1, 1), K.at<double>(0, 2), K.at<double>(1, 2)};
        for (int i = 0; i < 8; ++i) values[i].push_back(i < 4 ? parameters[i] : solution.camera.dist.at<double>(i - 4));
    }
    for (int i : {0, 2, 3, 4, 6}) {
        cv::Scalar mean, spread;
        cv::meanStdDev(values[i], mean, spread);
        double const ratio = deviations[i].second / spread[0];
        EXPECT_GT(ratio, 0.55) << deviations[i].first;
        EXPECT_LT(ratio, 1.8) << deviations[i].first;
    }
    // The halves are fisheye cameras: both give a ray for every central pixel.
    auto const& halves = assessment.crossValidation();
    ASSERT_TRUE(halves.done()) << halves.skipReason();
    int central = 0;
    for (size_t i = 0; i < assessment.grid().pixels().size(); ++i) central += assessment.grid().central(i);
    EXPECT_EQ(halves.central().samples, central);
    EXPECT_GT(assessment.uncertainty().central().medianPx, 0);
    EXPECT_LT(halves.central().medianPx, 4 * assessment.uncertainty().central().medianPx);
}

// The tool's report of a fisheye camera holds every figure of the assessment.
TEST(FisheyeAssessment, ReportHoldsEveryFigure) {
    ToolRun const& run = fisheyeWithCornerRun();
    ASSERT_EQ(run.program.exitCode, 0) << run.program.errors;
    nlohmann::json const& report = run.report;
    ASSERT_FALSE(report.is_discarded());
    EXPECT_FALSE(report["uncertainty"].contains("problem")) << report["uncertainty"].dump();
    EXPECT_LT(report["uncertainty"]["medianPx"].get<double>(), 0.3);
    ASSERT_TRUE(report["crossValidation"].contains("medianPx")) << report["crossValidation"].dump();
    EXPECT_LT(report["crossValidation"]["medianPx"].get<double>(), 0.5);
    EXPECT_TRUE(report["modelValidity"]["validOverFrame"].get<bool>());
    const std::vector<std::string> names = {"fx", "fy", "cx", "cy", "k1", "k2", "k3", "k4"};
    ASSERT_EQ(report["parameters"].size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(report["parameters"][i]["name"], names[i]);
        EXPECT_TRUE(report["parameters"][i]["deviation"].is_number()) << names[i];
    }
    EXPECT_TRUE(report["lensFit"].contains("skipped"));
    for (auto const& reason : report["verdict"]["reasons"])
        EXPECT_EQ(reason.get<std::string>().find("not assessed"), std::string::npos) << reason;
    EXPECT_NE(run.program.output.find("Projection uncertainty: median"), std::string::npos) << run.program.output;
}

// A view that makes the fisheye solve ill-conditioned is left out with its line, listed in the
// report's frames not used; the solve of the others stands.
TEST(FisheyeAssessment, IllConditionedViewIsLeftOutWithItsLine) {
    ToolRun const& run = fisheyeWithCornerRun();
    ASSERT_EQ(run.program.exitCode, 0) << run.program.errors;
    EXPECT_NE(run.program.errors.find("lensquire-batch: warning: view001.png is left out: it makes the fisheye "
                                      "solve of the camera ill-conditioned"),
              std::string::npos)
        << run.program.errors;
    nlohmann::json const* entry = nullptr;
    for (auto const& frame : run.report["notKept"])
        if (frame.value("file", "") == "view001.png") entry = &frame;
    ASSERT_NE(entry, nullptr) << run.report["notKept"].dump();
    EXPECT_EQ((*entry)["reason"], "ill-conditioned");
    for (auto const& view : run.report["views"]) EXPECT_NE(view.value("file", ""), "view001.png");
    EXPECT_NEAR(run.report["intrinsics"]["fx"].get<double>(), 300, 0.3);
}

// ---------------------------------------------------------------------------------------------
// The advice to solve with --model fisheye

struct Advice {
    std::string name;
    std::function<ToolRun const&()> run;
    bool suggested;
};

void PrintTo(Advice const& advice, std::ostream* out) { *out << advice.name; }

class FisheyeAdvice : public ::testing::TestWithParam<Advice> {};

TEST_P(FisheyeAdvice, OnlyForALensThePinholeModelFitsPoorly) {
    ToolRun const& run = GetParam().run();
    ASSERT_EQ(run.program.exitCode, 0) << run.program.errors;
    ASSERT_TRUE(run.report["lensFit"]["suggestsFisheye"].is_boolean()) << run.report["lensFit"].dump();
    EXPECT_EQ(run.report["lensFit"]["suggestsFisheye"].get<bool>(), GetParam().suggested)
        << run.report["lensFit"].dump();
    auto const& reasons = run.report["verdict"]["reasons"];
    ASSERT_FALSE(reasons.empty());
    std::string const first = reasons.front();
    bool const advised = first.find("the pinhole model fits this lens poorly toward the edge") != std::string::npos &&
                         first.find("try --model fisheye") != std::string::npos;
    EXPECT_EQ(advised, GetParam().suggested) << first;
    if (GetParam().suggested) {
        for (auto const& reason : reasons)
            EXPECT_EQ(reason.get<std::string>().find("use the classic model"), std::string::npos) << reason;
    }
    EXPECT_EQ(run.program.output.find("try --model fisheye") != std::string::npos, GetParam().suggested)
        << run.program.output;
}

INSTANTIATE_TEST_SUITE_P(
    Lenses, FisheyeAdvice,
    ::testing::Values(Advice{"FisheyeSolvedRational", [] { return std::cref(fisheyeRun("rational")); }, true},
                      Advice{"WideRectilinearSolvedRational", [] { return std::cref(wideRectilinearRun()); }, false}),
    [](::testing::TestParamInfo<Advice> const& info) { return info.param.name; });

// The rule on the true centres of rendered views, solved with the rational model: a fisheye lens
// gets the advice; a webcam, whose rational solve holds, does not, nor a wide rectilinear lens (130
// degrees along the diagonal) whose rational solve breaks down inside the frame too and which the
// fisheye model fits a little worse.
TEST(FisheyeAdviceRule, OnlyAFisheyeWideLensWhoseRationalSolveBreaksDown) {
    struct Lens {
        std::string name;
        Camera camera;
        std::vector<Pose> poses;
        bool suggested;
    };
    const Camera webcam = testsupport::typicalWebcam();
    Camera rectilinear = wideRectilinear();
    rectilinear.K = cv::Matx33d(370, 0, 399.5, 0, 370, 301, 0, 0, 1);
    rectilinear.distCoeffs = (cv::Mat_<double>(1, 5) << -0.3, 0.09, 0.0004, -0.0002, -0.012);
    for (Lens const& lens :
         {Lens{"fisheye", testsupport::wideFisheye(), fisheyePoses(), true},
          Lens{"webcam", webcam, testsupport::variedPoses(webcam, layout()), false},
          Lens{"rectilinear", rectilinear, testsupport::randomPoses(rectilinear, layout(), 20, 3), false}}) {
        const TargetRenderer renderer(lens.camera, layout());
        auto const points = noisyCentres(renderer, lens.poses, 0.05, 7);
        const std::vector<cv::Point3d> object = batch::gridPoints({4, 11}, HDIST);
        std::vector<std::vector<cv::Point3f>> objects(points.size(), {object.begin(), object.end()});
        std::vector<std::vector<cv::Point2f>> images;
        for (auto const& view : points) images.emplace_back(view.begin(), view.end());
        cv::Mat K, dist;
        std::vector<cv::Mat> rvecs, tvecs;
        cv::calibrateCamera(objects, images, lens.camera.imageSize, K, dist, rvecs, tvecs, cv::CALIB_RATIONAL_MODEL);
        const batch::CameraModel camera{K, dist.reshape(1, 1), lens.camera.imageSize};
        auto const views = batch::assessment::assessedViews(
            std::vector<std::vector<cv::Point3d>>(points.size(), object), points, camera);
        const batch::assessment::LensFit fit(camera, views, batch::assessment::ModelValidity(camera));
        // The webcam's rational solve holds over the frame: no fisheye solve is made for it.
        ASSERT_EQ(fit.compared(), lens.name != "webcam") << lens.name << ": " << fit.skipReason();
        EXPECT_EQ(fit.solvedBreaksDown(), lens.name != "webcam") << lens.name;
        EXPECT_EQ(fit.suggestsFisheye(), lens.suggested)
            << lens.name << ": corner " << fit.cornerAngleDeg() << " deg, RMS " << fit.fisheyeRmsPx() << " against "
            << fit.solvedRmsPx();
    }
}

}  // namespace
