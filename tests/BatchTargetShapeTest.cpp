// The target's shape: the solve that estimates a bent, unevenly scaled sheet with the camera (the
// library's solver on known centres) and lensquire-batch on rendered views of such a sheet, of a
// flat one, and with --flat_target.
#include "Calibrator.h"
#include "ChildProcess.h"
#include "JSON.h"
#include "Log.h"
#include "ScopedLogLevel.h"
#include "TargetRenderer.h"
#include "ToolScratch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::readText;

const testsupport::ToolScratch tool("BatchTargetShapeTest", LENSQUIRE_BATCH_BINARY, std::chrono::minutes(10));
fs::path scratch() { return tool.folder(); }

Json readJson(fs::path const& path) {
    std::ifstream file(path);
    return Json::parse(file);
}

// A sheet on a clipboard: bowed by 2 mm at its middle, printed 0.6 % longer along y than along x.
testsupport::SheetLayout bentSheet() {
    testsupport::SheetLayout layout;
    layout.bowX = 0.0012;
    layout.bowY = 0.0008;
    layout.printScaleY = 1.006;
    return layout;
}

struct Intrinsics {
    double fx, fy, cx, cy;
};

Intrinsics intrinsicsOf(cv::Mat const& K) {
    return {K.at<double>(0, 0), K.at<double>(1, 1), K.at<double>(0, 2), K.at<double>(1, 2)};
}

Intrinsics intrinsicsOf(Json const& intrinsics) {
    return {intrinsics["fx"].get<double>(), intrinsics["fy"].get<double>(), intrinsics["cx"].get<double>(),
            intrinsics["cy"].get<double>()};
}

// The largest relative error of fx and fy, and the largest error of cx and cy in pixels.
struct Errors {
    double focal, centre;
};

Errors errorsOf(Intrinsics const& solved, cv::Matx33d const& truth) {
    return {std::max(std::abs(solved.fx / truth(0, 0) - 1), std::abs(solved.fy / truth(1, 1) - 1)),
            std::max(std::abs(solved.cx - truth(0, 2)), std::abs(solved.cy - truth(1, 2)))};
}

// ---------------------------------------------------------------------------------------------
// The solve on the true centres of the sheet in the varied poses, with a little detection noise

std::unique_ptr<Calibrator> filled(testsupport::TargetRenderer const& renderer, unsigned seed) {
    testsupport::Camera const& camera = renderer.camera();
    auto calibrator =
        std::make_unique<Calibrator>(renderer.layout().patternSize, static_cast<float>(renderer.layout().hdist),
                                     Calibrator::MONOCULAR, camera.imageSize.width, camera.imageSize.height);
    cv::RNG rng(seed);
    for (testsupport::Pose const& pose : testsupport::variedPoses(camera, renderer.layout())) {
        std::vector<cv::Point2d> centres = renderer.projectedCentres(pose);
        for (cv::Point2d& c : centres) c += cv::Point2d(rng.gaussian(0.02), rng.gaussian(0.02));
        calibrator->AddPoints(centres);
    }
    return calibrator;
}

TEST(TargetShapeSolve, RecoversTheBentSheetAndTheCameraTheFlatSolveMisses) {
    testsupport::ScopedLogLevel const quiet{Log::LEVEL_ERROR};
    const testsupport::TargetRenderer renderer(testsupport::typicalWebcam(), bentSheet());
    auto calibrator = filled(renderer, 7);
    const cv::Matx33d truth = renderer.camera().K;

    ASSERT_GT(calibrator->ComputeCalibration(Calibrator::MODEL_RATIONAL), 0);
    EXPECT_TRUE(calibrator->GetTargetShape().empty());
    const Errors flat = errorsOf(intrinsicsOf(calibrator->GetK()), truth);
    float const rms = calibrator->ComputeCalibrationWithTargetShape(Calibrator::MODEL_RATIONAL);
    ASSERT_GT(rms, 0);
    EXPECT_LT(rms, 0.1);
    const Errors shaped = errorsOf(intrinsicsOf(calibrator->GetK()), truth);
    std::cout << "true centres: flat fx/fy error " << flat.focal * 100 << " %, cx/cy " << flat.centre << " px; shaped "
              << shaped.focal * 100 << " %, " << shaped.centre << " px" << std::endl;
    EXPECT_GT(flat.focal, 0.0005);
    EXPECT_LT(shaped.focal, 0.0005);
    EXPECT_LT(shaped.centre, 0.3);

    const std::vector<double> shape = calibrator->GetTargetShape();
    ASSERT_EQ(shape.size(), 17u);
    EXPECT_NEAR(shape[0], 0.0012, 0.00012);
    EXPECT_NEAR(shape[1], 0.0008, 0.00008);
    EXPECT_NEAR(shape[2], 0.006, 0.0005);
    for (int k = 3; k < 6; ++k) EXPECT_GT(shape[k], 0);
    EXPECT_GT(shape[6], shape[7]);  // the flat solve's sum of squares is the larger
    // Then the three terms' covariance: its diagonal the squared deviations, symmetric.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(std::sqrt(shape[8 + 4 * k]), shape[3 + k], 1e-6 * shape[3 + k]);
    EXPECT_DOUBLE_EQ(shape[8 + 1], shape[8 + 3]);
    EXPECT_LT(std::abs(shape[8 + 1]), shape[3] * shape[4]);
    // The circle centres as solved lie where the renderer put them, up to a rigid move and the
    // x scale it cannot see: compare their distances from the first one along the sheet's normal.
    const std::vector<cv::Point3d> solved = calibrator->GetTargetPoints();
    const std::vector<cv::Point3d> held = renderer.sheetPoints();
    ASSERT_EQ(solved.size(), held.size());
    double largest = 0;
    for (cv::Point3d const& p : solved) largest = std::max(largest, std::abs(p.z));
    EXPECT_NEAR(largest, renderer.largestBow(), 0.1 * renderer.largestBow());

    // The classic model too; the full one is refused and leaves the earlier results.
    EXPECT_GT(calibrator->ComputeCalibrationWithTargetShape(Calibrator::MODEL_CLASSIC), 0);
    EXPECT_NEAR(calibrator->GetTargetShape()[0], 0.0012, 0.00024);
    cv::Mat const before = calibrator->GetK().clone();
    EXPECT_THROW(calibrator->ComputeCalibrationWithTargetShape(Calibrator::MODEL_FULL), cv::Exception);
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_COMPLETED);
    EXPECT_EQ(cv::norm(calibrator->GetK(), before), 0);
    // A flat solve forgets the shape.
    ASSERT_GT(calibrator->ComputeCalibration(Calibrator::MODEL_RATIONAL), 0);
    EXPECT_TRUE(calibrator->GetTargetShape().empty());
    EXPECT_EQ(calibrator->GetTargetPoints()[5].z, 0);
}

TEST(TargetShapeSolve, OnAFlatSheetTheShapeStaysNearZero) {
    testsupport::ScopedLogLevel const quiet{Log::LEVEL_ERROR};
    const testsupport::TargetRenderer renderer(testsupport::typicalWebcam());
    auto calibrator = filled(renderer, 11);
    ASSERT_GT(calibrator->ComputeCalibrationWithTargetShape(Calibrator::MODEL_RATIONAL), 0);
    const std::vector<double> shape = calibrator->GetTargetShape();
    ASSERT_EQ(shape.size(), 17u);
    for (int k = 0; k < 3; ++k) EXPECT_LT(std::abs(shape[k]), 4 * shape[3 + k]) << k;
    const Errors shaped = errorsOf(intrinsicsOf(calibrator->GetK()), renderer.camera().K);
    EXPECT_LT(shaped.focal, 0.0005);
    EXPECT_LT(shaped.centre, 0.3);
}

// ---------------------------------------------------------------------------------------------
// lensquire-batch on rendered views

testsupport::ProgramRun batch(std::vector<std::string> const& args) { return tool.run(args); }

fs::path renderedFolder(std::string const& name, testsupport::TargetRenderer const& renderer, size_t count,
                        unsigned seed) {
    const fs::path folder = scratch() / name;
    fs::create_directories(folder);
    size_t written = 0;
    for (testsupport::Pose const& pose : testsupport::randomPoses(renderer.camera(), renderer.layout(), count, seed)) {
        char file[32];
        std::snprintf(file, sizeof file, "view%03zu.png", written++);
        cv::imwrite((folder / file).string(), renderer.render(pose).image);
    }
    return folder;
}

// One folder of rendered views, run with and without --flat_target.
struct RunPair {
    Json shaped, flat;
    fs::path shapedOutput, flatOutput;
    std::string shapedSummary, flatSummary;
};

RunPair runBoth(std::string const& name, testsupport::TargetRenderer const& renderer, size_t views, unsigned seed) {
    const fs::path folder = renderedFolder(name, renderer, views, seed);
    RunPair pair;
    pair.shapedOutput = scratch() / (name + "-shaped");
    pair.flatOutput = scratch() / (name + "-flat");
    auto const shaped = batch({"--images", folder.string(), "--quiet", "--output", pair.shapedOutput.string()});
    EXPECT_EQ(shaped.exitCode, 0) << shaped.output << shaped.errors;
    auto const flat =
        batch({"--images", folder.string(), "--quiet", "--flat_target", "--output", pair.flatOutput.string()});
    EXPECT_EQ(flat.exitCode, 0) << flat.output << flat.errors;
    if (shaped.exitCode != 0 || flat.exitCode != 0) return pair;
    pair.shaped = readJson(pair.shapedOutput.string() + ".report.json");
    pair.flat = readJson(pair.flatOutput.string() + ".report.json");
    pair.shapedSummary = shaped.output;
    pair.flatSummary = flat.output;
    return pair;
}

TEST(BatchTargetShape, BentSheetIsEstimatedReportedAndAllowedFor) {
    const testsupport::TargetRenderer renderer(testsupport::typicalWebcam(), bentSheet());
    // 24 views: the cross-validation's halves of 12 go through the library's solver, which
    // estimates their sheets anew.
    const RunPair run = runBoth("bent", renderer, 24, 3);
    ASSERT_FALSE(run.shaped.is_null());
    const cv::Matx33d truth = renderer.camera().K;
    const Errors shaped = errorsOf(intrinsicsOf(run.shaped["intrinsics"]), truth);
    const Errors flat = errorsOf(intrinsicsOf(run.flat["intrinsics"]), truth);
    std::cout << "bent renders: flat fx/fy error " << flat.focal * 100 << " %, cx/cy " << flat.centre << " px; shaped "
              << shaped.focal * 100 << " %, " << shaped.centre << " px" << std::endl;
    EXPECT_LT(shaped.focal, 0.0005);
    EXPECT_LT(shaped.centre, 0.3);
    EXPECT_TRUE(flat.focal > 0.0005 || flat.centre > 0.3) << "the bent sheet must bias the flat solve";
    EXPECT_LT(shaped.focal, flat.focal);

    // Halves of the views agree once the sheet is allowed for.
    double const shapedHalves = run.shaped["crossValidation"]["medianPx"].get<double>();
    double const flatHalves = run.flat["crossValidation"]["medianPx"].get<double>();
    std::cout << "halves differ by " << shapedHalves << " px, flat " << flatHalves << " px" << std::endl;
    EXPECT_LT(shapedHalves, 0.3);
    EXPECT_GT(flatHalves, 3 * shapedHalves);

    Json const& shape = run.shaped["targetShape"];
    EXPECT_TRUE(shape["used"].get<bool>()) << shape.dump();
    EXPECT_GT(shape["residualTest"].get<double>(), shape["residualTestLimit"].get<double>());
    double const bowMm = renderer.largestBow() * 1000;
    EXPECT_NEAR(shape["largestFromPlaneMm"].get<double>(), bowMm, 0.1 * bowMm);
    EXPECT_NEAR(shape["scaleY"].get<double>(), 1.006, 0.001);
    EXPECT_EQ(shape["scaleX"].get<double>(), 1.0);

    // The summary, the verdict and the page say what was used and why.
    EXPECT_NE(run.shapedSummary.find("Target: the sheet's shape was estimated"), std::string::npos)
        << run.shapedSummary;
    std::string reasons;
    for (auto const& reason : run.shaped["verdict"]["reasons"]) reasons += reason.get<std::string>() + "\n";
    EXPECT_NE(reasons.find(": mount it on something flat"), std::string::npos) << reasons;
    EXPECT_NE(reasons.find("the target bows by "), std::string::npos) << reasons;
    EXPECT_NE(reasons.find("measure the printed grid and pass its true unit"), std::string::npos) << reasons;
    EXPECT_NE(run.shaped["verdict"]["level"].get<std::string>(), "good");
    const std::string page = readText(run.shapedOutput.string() + ".report.html");
    const std::string sheet = run.shapedOutput.filename().string() + ".sheet.png";
    EXPECT_NE(page.find("src=\"" + sheet + "\""), std::string::npos);
    const cv::Mat figure = cv::imread((run.shapedOutput.parent_path() / sheet).string());
    ASSERT_FALSE(figure.empty());
    EXPECT_GE(figure.cols, 960);

    // The result file is the shaped solve's camera, as the library reads it.
    JSON document;
    ASSERT_TRUE(document.load(run.shapedOutput.string() + ".json"));
    const cv::Mat K = document.readMat("cameraMatrix");
    ASSERT_EQ(K.size(), cv::Size(3, 3));
    EXPECT_DOUBLE_EQ(K.at<double>(0, 0), run.shaped["intrinsics"]["fx"].get<double>());
    EXPECT_NEAR(document.readDouble("error"), run.shaped["rms"].get<double>(), 1e-6);
}

TEST(BatchTargetShape, FlatSheetLosesNothingAndFlatTargetIsTheFlatSolve) {
    const testsupport::TargetRenderer renderer(testsupport::typicalWebcam());
    const RunPair run = runBoth("flat", renderer, 20, 5);
    ASSERT_FALSE(run.shaped.is_null());
    const cv::Matx33d truth = renderer.camera().K;
    Json const& shape = run.shaped["targetShape"];
    std::cout << "flat renders: shape " << shape.dump() << std::endl;
    const Intrinsics shaped = intrinsicsOf(run.shaped["intrinsics"]);
    const Intrinsics flat = intrinsicsOf(run.flat["intrinsics"]);
    Json const& deviations = run.flat["standardDeviations"];
    double const shapedValues[] = {shaped.fx, shaped.fy, shaped.cx, shaped.cy};
    double const flatValues[] = {flat.fx, flat.fy, flat.cx, flat.cy};
    double const truths[] = {truth(0, 0), truth(1, 1), truth(0, 2), truth(1, 2)};
    char const* names[] = {"fx", "fy", "cx", "cy"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_LE(std::abs(shapedValues[i] - truths[i]),
                  std::abs(flatValues[i] - truths[i]) + deviations[names[i]].get<double>())
            << names[i];
    }
    if (shape["used"].get<bool>()) {
        EXPECT_LT(shape["largestFromPlaneMm"].get<double>(), 0.2);
    } else {
        EXPECT_NE(shape["reason"].get<std::string>().find("the flat target was kept: the estimated shape"),
                  std::string::npos);
    }

    // --flat_target: the plain solve of the detected centres, the shape neither solved nor drawn.
    Json const& flatShape = run.flat["targetShape"];
    EXPECT_FALSE(flatShape["used"].get<bool>());
    EXPECT_FALSE(flatShape["estimated"].get<bool>());
    EXPECT_EQ(flatShape["reason"].get<std::string>(), "the flat target was kept: --flat_target");
    EXPECT_NE(run.flatSummary.find("Target: the flat target was kept: --flat_target"), std::string::npos);
    EXPECT_EQ(run.flat["intrinsics"], run.flat["plainSolve"]["intrinsics"]);
    EXPECT_EQ(run.flat["rms"], run.flat["plainSolve"]["rms"]);
    EXPECT_FALSE(fs::exists(run.flatOutput.string() + ".sheet.png"));
    // Both runs solved the same views flat first: the first solve is the same.
    EXPECT_EQ(run.flat["plainSolve"], run.shaped["plainSolve"]);
}

}  // namespace
