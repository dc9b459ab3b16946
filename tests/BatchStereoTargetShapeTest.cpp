// One sheet for a stereo pair: the library's stereo solve on the sheet its two results were solved
// on (the result document's "targetShape"), and lensquire-batch on rendered pairs of views of a
// bent sheet: one shape estimated for both cameras, the pose between them solved on it,
// --flat_target, and the pair again from the result files the run wrote.
#include "Calibrator.h"
#include "ChildProcess.h"
#include "JSON.h"
#include "Log.h"
#include "ScopedLogLevel.h"
#include "StereoRig.h"
#include "TargetRenderer.h"
#include "ToolScratch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::readText;

const testsupport::ToolScratch tool("BatchStereoTargetShapeTest", LENSQUIRE_BATCH_BINARY, std::chrono::minutes(10));
fs::path scratch() { return tool.folder(); }

Json readJson(fs::path const& path) {
    std::ifstream file(path);
    return Json::parse(file);
}

// The sheet of the single-camera tests: bowed by 2 mm at its middle, printed 0.6 % long along y.
testsupport::SheetLayout bentSheet() {
    testsupport::SheetLayout layout;
    layout.bowX = 0.0012;
    layout.bowY = 0.0008;
    layout.printScaleY = 1.006;
    return layout;
}

// The rig's two cameras looking at the bent sheet.
struct BentRig {
    testsupport::StereoRig rig;
    testsupport::TargetRenderer left{rig.left().camera(), bentSheet()};
    testsupport::TargetRenderer right{rig.right().camera(), bentSheet()};

    // Sheet poses in the left camera whose sheet both cameras see whole: the varied poses of the
    // single-camera tests that both see, then random ones.
    std::vector<testsupport::Pose> poses(size_t count, unsigned seed) const {
        std::vector<testsupport::Pose> inside;
        for (testsupport::Pose const& pose : testsupport::variedPoses(left.camera(), left.layout())) {
            if (inside.size() < count && rig.sheetInsideBoth(pose)) inside.push_back(pose);
        }
        for (testsupport::Pose const& pose : rig.sharedPoses(count, seed)) {
            if (inside.size() < count) inside.push_back(pose);
        }
        return inside;
    }
};

// How far a solved pose of the right camera is from the rig's: the translation's distance in
// millimetres and the rotation's angle in degrees.
struct PoseError {
    double translationMm, rotationDeg;
};

PoseError poseError(cv::Mat const& R, cv::Mat const& T, testsupport::StereoRig const& rig) {
    const cv::Matx33d solved(R);
    const cv::Vec3d t(T.at<double>(0), T.at<double>(1), T.at<double>(2));
    cv::Vec3d angle;
    cv::Rodrigues(cv::Mat(solved * rig.rotation().t()), angle);
    return {cv::norm(t - rig.translation()) * 1000, cv::norm(angle) * 180 / CV_PI};
}

std::string withoutSheet(std::string const& result) {
    Json document = Json::parse(result);
    document.erase("targetShape");
    return document.dump();
}

// ---------------------------------------------------------------------------------------------
// The library: results carry the sheet, and the stereo solve takes it

TEST(StereoSolveOnTheSheet, TheResultsCarryTheSheetAndTheStereoSolveTakesIt) {
    const testsupport::ScopedLogLevel quiet(0);
    const BentRig bent;
    const std::vector<testsupport::Pose> poses = bent.poses(16, 41);
    cv::RNG rng(7);
    auto const noisy = [&rng](std::vector<cv::Point2d> centres) {
        for (cv::Point2d& c : centres) c += cv::Point2d(rng.gaussian(0.02), rng.gaussian(0.02));
        return centres;
    };
    std::vector<std::vector<cv::Point2d>> left, right;
    for (testsupport::Pose const& pose : poses) {
        left.push_back(noisy(bent.left.projectedCentres(pose)));
        right.push_back(noisy(bent.right.projectedCentres(bent.rig.rightPose(pose))));
    }
    const cv::Size size = bent.left.camera().imageSize;
    const testsupport::SheetLayout layout = bentSheet();
    auto const cameraOn = [&](std::vector<std::vector<cv::Point2d>> const& points, bool onSheet) {
        Calibrator camera(layout.patternSize, static_cast<float>(layout.hdist), Calibrator::MONOCULAR, size.width,
                          size.height);
        for (auto const& view : points) camera.AddPoints(view);
        EXPECT_FALSE(camera.SetTargetShape(std::nan(""), 0, 0));
        if (onSheet) {
            EXPECT_TRUE(camera.SetTargetShape(layout.bowX, layout.bowY, layout.printScaleY - 1));
        }
        EXPECT_GT(camera.ComputeCalibration(Calibrator::MODEL_RATIONAL), 0);
        EXPECT_EQ(camera.GetTargetPoints()[0].z, 0);  // an outermost circle
        return camera.SaveResult(false, "");
    };
    const std::string leftResult = cameraOn(left, true), rightResult = cameraOn(right, true);
    const Json stored = Json::parse(leftResult);
    ASSERT_TRUE(stored.contains("targetShape")) << leftResult;
    EXPECT_EQ(stored["targetShape"]["data"], Json::array({layout.bowX, layout.bowY, layout.printScaleY - 1}));
    const std::string leftFlat = cameraOn(left, false), rightFlat = cameraOn(right, false);
    EXPECT_FALSE(Json::parse(leftFlat).contains("targetShape")) << "a flat solve writes no sheet";

    auto const stereo = [&](std::string const& l, std::string const& r, float& rms) {
        auto pair = std::make_unique<Calibrator>(layout.patternSize, static_cast<float>(layout.hdist),
                                                 Calibrator::STEREO, size.width, size.height);
        for (size_t v = 0; v < left.size(); ++v) pair->AddStereoPoints(left[v], right[v]);
        rms = pair->ComputeCalibrationStereo(l, r, Calibrator::MODEL_RATIONAL, false);
        return pair;
    };
    float rms = 0;
    // Cameras and pair on the sheet they were solved on.
    auto onSheet = stereo(leftResult, rightResult, rms);
    ASSERT_GT(rms, 0);
    const PoseError shaped = poseError(onSheet->GetR(), onSheet->GetT(), bent.rig);
    float const shapedRms = rms;
    EXPECT_EQ(Json::parse(onSheet->SaveResult(false, ""))["targetShape"], stored["targetShape"]);
    EXPECT_NEAR(onSheet->GetTargetPoints()[21].z, layout.bowX * 0.9 + layout.bowY, 0.0002);  // near the middle
    // The same cameras with their results stripped of the sheet, as older files are: read as flat.
    auto stripped = stereo(withoutSheet(leftResult), withoutSheet(rightResult), rms);
    ASSERT_GT(rms, 0);
    const PoseError flatPair = poseError(stripped->GetR(), stripped->GetT(), bent.rig);
    float const strippedRms = rms;
    EXPECT_FALSE(Json::parse(stripped->SaveResult(false, "")).contains("targetShape"));
    // And everything flat, as before the sheet was known.
    auto flat = stereo(leftFlat, rightFlat, rms);
    ASSERT_GT(rms, 0);
    const PoseError allFlat = poseError(flat->GetR(), flat->GetT(), bent.rig);
    std::cout << "pose of the right camera: on the sheet " << shaped.translationMm << " mm, " << shaped.rotationDeg
              << " deg, RMS " << shapedRms << " px; cameras on the sheet, pair flat " << flatPair.translationMm
              << " mm, " << flatPair.rotationDeg << " deg, RMS " << strippedRms << " px; all flat "
              << allFlat.translationMm << " mm, " << allFlat.rotationDeg << " deg" << std::endl;
    // The pair's pose follows its cameras; the sheet shows in how well the pair's solve fits.
    EXPECT_LT(shaped.translationMm, 0.5);
    EXPECT_LT(shaped.rotationDeg, 0.1);
    EXPECT_LT(shapedRms, 0.04);
    EXPECT_GT(strippedRms, 5 * shapedRms);
    EXPECT_GT(allFlat.translationMm, 3 * shaped.translationMm);
    EXPECT_GT(allFlat.rotationDeg, 3 * shaped.rotationDeg);

    // Results solved on different sheets: their mean (a result without one is flat).
    auto mixed = stereo(leftResult, withoutSheet(rightResult), rms);
    ASSERT_GT(rms, 0);
    EXPECT_NEAR(mixed->GetTargetPoints()[21].z, onSheet->GetTargetPoints()[21].z / 2, 1e-12);
    // A sheet that is not three numbers is refused.
    Json broken = stored;
    broken["targetShape"] = {{"cols", 2}, {"rows", 1}, {"type", 6}, {"depth", 6}, {"data", {0.001, 0.0}}};
    EXPECT_EQ(stereo(broken.dump(), rightResult, rms)->GetStatus(), Calibrator::STATUS_READY);
    EXPECT_EQ(rms, -1.0f);
}

// ---------------------------------------------------------------------------------------------
// lensquire-batch on rendered pairs

struct Folders {
    fs::path left, right;
};

Folders renderedPairs(BentRig const& bent, size_t count, unsigned seed) {
    const Folders folders{scratch() / "left", scratch() / "right"};
    fs::create_directories(folders.left);
    fs::create_directories(folders.right);
    size_t written = 0;
    for (testsupport::Pose const& pose : bent.poses(count, seed)) {
        char file[32];
        std::snprintf(file, sizeof file, "view%03zu.png", written++);
        cv::imwrite((folders.left / file).string(), bent.left.render(pose).image);
        cv::imwrite((folders.right / file).string(), bent.right.render(bent.rig.rightPose(pose)).image);
    }
    return folders;
}

struct Errors {
    double focal, centre;
};

Errors errorsOf(Json const& intrinsics, cv::Matx33d const& truth) {
    double const fx = intrinsics["fx"].get<double>(), fy = intrinsics["fy"].get<double>();
    double const cx = intrinsics["cx"].get<double>(), cy = intrinsics["cy"].get<double>();
    return {std::max(std::abs(fx / truth(0, 0) - 1), std::abs(fy / truth(1, 1) - 1)),
            std::max(std::abs(cx - truth(0, 2)), std::abs(cy - truth(1, 2)))};
}

cv::Mat resultMatrix(fs::path const& file, std::string const& key) {
    JSON document;
    EXPECT_TRUE(document.load(file.string())) << file;
    return document.contains(key) ? document.readStoredMat(key) : cv::Mat();
}

// The summary's lines that start with `start`.
std::vector<std::string> linesStarting(std::string const& summary, std::string const& start) {
    std::vector<std::string> found;
    std::istringstream lines(summary);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(start, 0) == 0) found.push_back(line);
    }
    return found;
}

TEST(BatchStereoTargetShape, OneSheetForBothCamerasTheFlatTargetAndThePairFromItsFiles) {
    const BentRig bent;
    const Folders views = renderedPairs(bent, 14, 5);
    const fs::path shapedOut = scratch() / "shaped", flatOut = scratch() / "flat", againOut = scratch() / "again";
    for (fs::path const& folder : {shapedOut, flatOut, againOut}) fs::create_directories(folder);
    std::vector<std::string> const pair = {"--images", views.left.string(), "--images_right", views.right.string(),
                                           "--quiet"};
    auto withArgs = [&pair](std::vector<std::string> const& more) {
        std::vector<std::string> args = pair;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    auto const shapedRun = tool.run(withArgs({"--output", (shapedOut / "rig").string()}));
    ASSERT_EQ(shapedRun.exitCode, 0) << shapedRun.output << shapedRun.errors;
    auto const flatRun = tool.run(withArgs({"--flat_target", "--output", (flatOut / "rig").string()}));
    ASSERT_EQ(flatRun.exitCode, 0) << flatRun.output << flatRun.errors;
    const Json shaped = readJson(shapedOut / "rig.report.json"), flat = readJson(flatOut / "rig.report.json");

    // Both cameras and the pose between them on one estimated sheet, where the flat sheet biases them.
    char const* sides[] = {"left", "right"};
    testsupport::TargetRenderer const* renderers[] = {&bent.left, &bent.right};
    bool flatBiased = false;
    for (int side = 0; side < 2; ++side) {
        const cv::Matx33d truth = renderers[side]->camera().K;
        const Errors onSheet = errorsOf(shaped[sides[side]]["intrinsics"], truth);
        const Errors onFlat = errorsOf(flat[sides[side]]["intrinsics"], truth);
        std::cout << sides[side] << " camera: flat fx/fy error " << onFlat.focal * 100 << " %, cx/cy " << onFlat.centre
                  << " px; on the sheet " << onSheet.focal * 100 << " %, " << onSheet.centre << " px" << std::endl;
        EXPECT_LT(onSheet.focal, 0.0005) << sides[side];
        EXPECT_LT(onSheet.centre, 0.3) << sides[side];
        flatBiased = flatBiased || onFlat.focal > 0.0005 || onFlat.centre > 0.3;
        EXPECT_FALSE(shaped[sides[side]].contains("targetShape")) << "one sheet for the pair, not one a camera";
    }
    EXPECT_TRUE(flatBiased) << "the bent sheet must bias the flat solve";
    double const baselineError = std::abs(shaped["stereo"]["baseline"].get<double>() - bent.rig.baseline());
    double const flatBaselineError = std::abs(flat["stereo"]["baseline"].get<double>() - bent.rig.baseline());
    const PoseError shapedPose =
        poseError(resultMatrix(shapedOut / "rig.json", "R"), resultMatrix(shapedOut / "rig.json", "T"), bent.rig);
    const PoseError flatPose =
        poseError(resultMatrix(flatOut / "rig.json", "R"), resultMatrix(flatOut / "rig.json", "T"), bent.rig);
    std::cout << "baseline error: flat " << flatBaselineError * 1000 << " mm, on the sheet " << baselineError * 1000
              << " mm; T off by " << flatPose.translationMm << " mm flat, " << shapedPose.translationMm
              << " mm on the sheet; R off by " << flatPose.rotationDeg << " deg flat, " << shapedPose.rotationDeg
              << " deg on the sheet" << std::endl;
    EXPECT_LT(baselineError, 0.0002);
    EXPECT_LT(shapedPose.translationMm, 0.5);
    EXPECT_GT(flatPose.translationMm, 2 * shapedPose.translationMm);

    Json const& sheet = shaped["targetShape"];
    EXPECT_TRUE(sheet["used"].get<bool>()) << sheet.dump();
    EXPECT_TRUE(sheet["estimated"].get<bool>());
    double const bowMm = bent.left.largestBow() * 1000;
    EXPECT_NEAR(sheet["largestFromPlaneMm"].get<double>(), bowMm, 0.1 * bowMm);
    EXPECT_NEAR(sheet["scaleY"].get<double>(), 1.006, 0.001);

    // One line and one set of reasons for the pair's sheet.
    const std::vector<std::string> targetLines = linesStarting(shapedRun.output, "Target: ");
    ASSERT_EQ(targetLines.size(), 1u) << shapedRun.output;
    EXPECT_NE(targetLines[0].find("the sheet's shape was estimated from both cameras' views"), std::string::npos)
        << targetLines[0];
    int bows = 0;
    for (auto const& reason : shaped["verdict"]["reasons"]) {
        if (reason.get<std::string>().rfind("the target bows by ", 0) == 0) ++bows;
    }
    EXPECT_EQ(bows, 1) << shaped["verdict"].dump();
    EXPECT_NE(readText(shapedOut / "rig.report.html").find("src=\"rig.sheet.png\""), std::string::npos);
    EXPECT_FALSE(cv::imread((shapedOut / "rig.sheet.png").string()).empty());

    // Every result file carries the sheet, as the report gives it.
    for (char const* file : {"rig.json", "rig.left.json", "rig.right.json"}) {
        const cv::Mat stored = resultMatrix(shapedOut / file, "targetShape");
        ASSERT_EQ(stored.total(), 3u) << file;
        EXPECT_NEAR(stored.at<double>(0) * 1000, sheet["bowXMm"].get<double>(), 1e-9) << file;
        EXPECT_NEAR(stored.at<double>(1) * 1000, sheet["bowYMm"].get<double>(), 1e-9) << file;
        EXPECT_NEAR(stored.at<double>(2) + 1, sheet["scaleY"].get<double>(), 1e-12) << file;
    }

    // --flat_target: each camera its plain solve, the pair on the nominal sheet, nothing of a shape.
    for (char const* side : sides) EXPECT_EQ(flat[side]["intrinsics"], flat[side]["plainSolve"]["intrinsics"]);
    EXPECT_EQ(flat["targetShape"]["reason"].get<std::string>(), "the flat target was kept: --flat_target");
    EXPECT_FALSE(flat["targetShape"]["estimated"].get<bool>());
    EXPECT_EQ(linesStarting(flatRun.output, "Target: ").size(), 1u) << flatRun.output;
    for (char const* file : {"rig.json", "rig.left.json", "rig.right.json"})
        EXPECT_TRUE(resultMatrix(flatOut / file, "targetShape").empty()) << file;
    EXPECT_FALSE(fs::exists(flatOut / "rig.sheet.png"));
    EXPECT_EQ(flat["left"]["plainSolve"], shaped["left"]["plainSolve"]);

    // The pair again from the two camera files: solved on the sheet they carry, the same pose.
    auto const againRun =
        tool.run(withArgs({"--left_calibration", (shapedOut / "rig.left.json").string(), "--right_calibration",
                           (shapedOut / "rig.right.json").string(), "--output", (againOut / "rig").string()}));
    ASSERT_EQ(againRun.exitCode, 0) << againRun.output << againRun.errors;
    const Json again = readJson(againOut / "rig.report.json");
    EXPECT_TRUE(again["targetShape"]["used"].get<bool>()) << again["targetShape"].dump();
    EXPECT_EQ(again["targetShape"]["reason"].get<std::string>(),
              "the sheet the calibration files were solved on was used");
    EXPECT_NEAR(again["stereo"]["rms"].get<double>(), shaped["stereo"]["rms"].get<double>(), 1e-6);
    const cv::Mat T = resultMatrix(shapedOut / "rig.json", "T"), againT = resultMatrix(againOut / "rig.json", "T");
    EXPECT_LT(cv::norm(T - againT), 1e-9);
    EXPECT_EQ(resultMatrix(againOut / "rig.json", "targetShape").total(), 3u);
    // With --flat_target the files' cameras are paired on the nominal sheet, which fits worse.
    auto const flatAgainRun = tool.run(
        withArgs({"--flat_target", "--left_calibration", (shapedOut / "rig.left.json").string(), "--right_calibration",
                  (shapedOut / "rig.right.json").string(), "--output", (againOut / "flat").string()}));
    ASSERT_EQ(flatAgainRun.exitCode, 0) << flatAgainRun.output << flatAgainRun.errors;
    const Json flatAgain = readJson(againOut / "flat.report.json");
    EXPECT_FALSE(flatAgain["targetShape"]["used"].get<bool>());
    EXPECT_GT(flatAgain["stereo"]["rms"].get<double>(), 2 * shaped["stereo"]["rms"].get<double>());
    EXPECT_TRUE(resultMatrix(againOut / "flat.json", "targetShape").empty());
}

}  // namespace
