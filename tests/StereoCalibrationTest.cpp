#include "Calibrator.h"
#include "CalibratorTestPeer.h"
#include "Eventually.h"
#include "JSON.h"
#include "Log.h"
#include "SampleSnapshots.h"
#include "ScopedLogLevel.h"
#include "StereoRig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::StereoRig;
using testsupport::StereoView;

constexpr double kDegree = CV_PI / 180;
const cv::Size PATTERN(4, 11);

std::string readFile(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string makeTemporaryDirectory() {
    std::string pattern = testing::TempDir() + "lensquire-stereo-XXXXXX";
    char const* made = mkdtemp(pattern.data());
    return made != nullptr ? made : "";
}

// What `call` prints on standard output. Assertions go after it: their messages would be captured.
template <typename Call>
std::string printedBy(Call call) {
    testing::internal::CaptureStdout();
    try {
        call();
    } catch (...) {
        testing::internal::GetCapturedStdout();  // the next capture could not start otherwise
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

// Standard output sent to a file that can be read while a detached solve may still write to it,
// which gtest's capture cannot do. Assertions must wait until it is gone: their messages would land
// in the file too.
class StdoutToFile {
public:
    explicit StdoutToFile(std::string path) : path(std::move(path)) {
        std::fflush(stdout);
        saved = dup(STDOUT_FILENO);
        int const file = open(this->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, STDOUT_FILENO);
        close(file);
    }
    ~StdoutToFile() {
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    StdoutToFile(StdoutToFile const&) = delete;
    StdoutToFile& operator=(StdoutToFile const&) = delete;

    std::string text() const { return readFile(path); }

private:
    std::string path;
    int saved;
};

// The angle of the rotation that takes the true rotation to the estimated one.
double rotationErrorDegrees(cv::Mat const& estimated, cv::Matx33d const& truth) {
    const cv::Mat difference = estimated * cv::Mat(truth.t());
    cv::Vec3d rvec;
    cv::Rodrigues(difference, rvec);
    return cv::norm(rvec) / kDegree;
}

double angleDegrees(cv::Vec3d const& a, cv::Vec3d const& b) {
    return std::acos(std::clamp(a.dot(b) / (cv::norm(a) * cv::norm(b)), -1.0, 1.0)) / kDegree;
}

// The angle of the rotation that takes b to a.
double rotationBetweenDegrees(cv::Matx33d const& a, cv::Matx33d const& b) {
    const cv::Matx33d difference = a * b.t();
    double const cosine = (cv::trace(difference) - 1) / 2;
    return std::acos(std::clamp(cosine, -1.0, 1.0)) / kDegree;
}

bool sameMatrix(cv::Mat const& a, cv::Mat const& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

cv::Mat readMat(std::string const& file, std::string const& key) {
    JSON document;
    EXPECT_TRUE(document.load(file)) << file;
    return document.readMat(key);
}

std::string notRationalLine(std::string const& source) {
    return "ERROR : ERROR: The calibration model of '" + source +
           "' is not rational. Stereo calibration cannot be processed.\n";
}

// [t]x, the matrix of the cross product with t.
cv::Matx33d crossMatrix(cv::Vec3d const& t) { return cv::Matx33d(0, -t[2], t[1], t[2], 0, -t[0], -t[1], t[0], 0); }

// The matrix scaled to norm 1 and signed so that its largest element is positive: essential and
// fundamental matrices are defined up to scale.
cv::Matx33d normalised(cv::Matx33d const& m) {
    double largest = 0;
    for (int i = 0; i < 9; ++i) {
        if (std::abs(m.val[i]) > std::abs(largest)) largest = m.val[i];
    }
    return m * ((largest < 0 ? -1.0 : 1.0) / cv::norm(m));
}

const std::string kProgressLine = "ERROR : Cannot perform any action while computing calibration.\n";

// Solves each camera of the rig alone once for the whole suite and renders the stereo views, so the
// cases below only pay for the quick stereo solve.
class StereoCalibration : public ::testing::Test {
protected:
    // One camera's single-camera results, saved under <dir>/<stem>.json and <dir>/<stem>-classic.json.
    struct SingleCamera {
        std::unique_ptr<Calibrator> calibrator;  // keeps the classic solve, the last one
        std::string file, text, classicFile, classicText;
    };

    static void SetUpTestSuite() {
        errorsOnly.emplace(Log::LEVEL_ERROR);  // the debug lines of the adds say nothing here
        rig = std::make_unique<StereoRig>();
        dir = makeTemporaryDirectory();
        ASSERT_FALSE(dir.empty());
        left = solveAlone(rig->left(), "left");
        right = solveAlone(rig->right(), "right");
        // Seed 3 gives ten poses whose grid the detector finds in both views.
        for (testsupport::Pose const& pose : rig->sharedPoses(10, 3)) views.push_back(rig->render(pose));
    }

    static inline std::optional<testsupport::ScopedLogLevel> errorsOnly;  // for the suite, then restored

    static void TearDownTestSuite() {
        views.clear();
        left = {};
        right = {};
        std::filesystem::remove_all(dir);
        rig.reset();
        errorsOnly.reset();
    }

    static SingleCamera solveAlone(testsupport::TargetRenderer const& camera, std::string const& stem) {
        SingleCamera result;
        result.calibrator = std::make_unique<Calibrator>(PATTERN, 0.02f, Calibrator::MONOCULAR, 640, 480);
        std::vector<testsupport::Pose> poses = testsupport::variedPoses(camera.camera(), camera.layout());
        poses.resize(15);
        EXPECT_EQ(testsupport::addSnapshots(*result.calibrator, camera, poses), 15);
        EXPECT_GT(result.calibrator->ComputeCalibration(Calibrator::MODEL_RATIONAL), 0.0f);
        result.file = dir + "/" + stem + ".json";
        result.text = result.calibrator->SaveResult(true, dir + "/" + stem);
        EXPECT_GT(result.calibrator->ComputeCalibration(Calibrator::MODEL_CLASSIC), 0.0f);
        result.classicFile = dir + "/" + stem + "-classic.json";
        result.classicText = result.calibrator->SaveResult(true, dir + "/" + stem + "-classic");
        return result;
    }

    // A stereo calibrator with the first `count` views as snapshots, added the way an operator adds them.
    static std::unique_ptr<Calibrator> stereoCalibrator(size_t count = 10) {
        auto calibrator = std::make_unique<Calibrator>(PATTERN, 0.02f, Calibrator::STEREO, 640, 480);
        const std::vector<StereoView> some(views.begin(), views.begin() + std::min(count, views.size()));
        testsupport::addStereoSnapshots(*calibrator, some);
        return calibrator;
    }

    static std::unique_ptr<StereoRig> rig;
    static std::string dir;
    static SingleCamera left, right;
    static std::vector<StereoView> views;
};

std::unique_ptr<StereoRig> StereoCalibration::rig;
std::string StereoCalibration::dir;
StereoCalibration::SingleCamera StereoCalibration::left;
StereoCalibration::SingleCamera StereoCalibration::right;
std::vector<StereoView> StereoCalibration::views;

TEST_F(StereoCalibration, RecoversTheRigFromBothSingleCameraResults) {
    auto calibrator = stereoCalibrator();
    ASSERT_GE(calibrator->GetNumberOfRecords(), 8);

    float rms = 0.0f;
    EXPECT_EQ(printedBy([&] {
                  rms = calibrator->ComputeCalibrationStereo(left.file, right.file, Calibrator::MODEL_RATIONAL, true);
              }),
              "");
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_COMPLETED);
    EXPECT_GT(rms, 0.0f);
    EXPECT_LT(rms, 0.2f);  // pixels; the rendered centres are exact, the detector's are not quite
    EXPECT_EQ(calibrator->GetRMS(), rms);

    double const baselineError = std::abs(calibrator->GetBaseline() - rig->baseline()) / rig->baseline();
    double const rotationError = rotationErrorDegrees(calibrator->GetR(), rig->rotation());
    double const directionError = angleDegrees(cv::Vec3d(calibrator->GetT()), rig->translation());
    RecordProperty("baselineErrorPercent", std::to_string(100 * baselineError));
    RecordProperty("rotationErrorDegrees", std::to_string(rotationError));
    RecordProperty("translationDirectionErrorDegrees", std::to_string(directionError));
    EXPECT_LT(baselineError, 0.01);
    EXPECT_LT(rotationError, 0.2);
    EXPECT_LT(directionError, 1.0);
    EXPECT_LT(calibrator->GetT().at<double>(0), 0.0);  // the right camera sits on the left camera's +x side

    // The intrinsics are the single-camera results, unchanged by the solve.
    EXPECT_TRUE(sameMatrix(calibrator->GetKLeft(), readMat(left.file, "cameraMatrix")));
    EXPECT_TRUE(sameMatrix(calibrator->GetDistCoefsLeft(), readMat(left.file, "distCoefs")));
    EXPECT_TRUE(sameMatrix(calibrator->GetKRight(), readMat(right.file, "cameraMatrix")));
    EXPECT_TRUE(sameMatrix(calibrator->GetDistCoefsRight(), readMat(right.file, "distCoefs")));

    // E = [T]x R of the solved pose, and that of the rig; F = K2^-T E K1^-1 of both cameras.
    ASSERT_EQ(calibrator->GetE().size(), cv::Size(3, 3));
    ASSERT_EQ(calibrator->GetF().size(), cv::Size(3, 3));
    const cv::Matx33d E(calibrator->GetE()), F(calibrator->GetF());
    const cv::Matx33d solvedE = crossMatrix(cv::Vec3d(calibrator->GetT())) * cv::Matx33d(calibrator->GetR());
    EXPECT_LT(cv::norm(E - solvedE), 1e-9 * cv::norm(E));
    const cv::Matx33d K1(calibrator->GetKLeft()), K2(calibrator->GetKRight());
    EXPECT_LT(cv::norm(normalised(F) - normalised(K2.inv().t() * E * K1.inv())), 1e-9);
    const cv::Matx33d trueE = crossMatrix(rig->translation()) * rig->rotation();
    EXPECT_LT(cv::norm(E - trueE), 0.02 * cv::norm(trueE));
    const cv::Matx33d trueF = rig->right().camera().K.inv().t() * trueE * rig->left().camera().K.inv();
    double const fundamentalError = cv::norm(normalised(F) - normalised(trueF));
    RecordProperty("fundamentalMatrixError", std::to_string(fundamentalError));
    EXPECT_LT(fundamentalError, 0.02);
}

// Each model is OpenCV's stereo answer on the store's points in single precision, with the
// intrinsics fixed, that model's flags, 200 iterations at most and an epsilon of DBL_EPSILON,
// within what the own solver guarantees: R within 1e-4 degrees, T within 1e-6 relative, the error
// within 1e-6 px. The classic model cuts the rational results to five terms, which leaves no camera
// model to solve with (the start is off by millions of pixels), so there only the run is compared.
TEST_F(StereoCalibration, EachModelIsTheSolversAnswerWithItsFlags) {
    int const fixed = cv::CALIB_FIX_INTRINSIC;
    int const full = fixed | cv::CALIB_RATIONAL_MODEL | cv::CALIB_THIN_PRISM_MODEL | cv::CALIB_TILTED_MODEL;
    const std::pair<int, int> models[] = {{Calibrator::MODEL_CLASSIC, fixed},
                                          {Calibrator::MODEL_RATIONAL, fixed | cv::CALIB_RATIONAL_MODEL},
                                          {Calibrator::MODEL_FULL, full}};
    for (auto const& [model, flags] : models) {
        SCOPED_TRACE(model);
        auto calibrator = stereoCalibrator();
        float const rms = calibrator->ComputeCalibrationStereo(left.file, right.file, model, true);
        ASSERT_EQ(calibrator->GetStatus(), Calibrator::STATUS_COMPLETED);

        auto const& sheet = CalibratorTestPeer::objectTemplate(*calibrator);
        const std::vector<std::vector<cv::Point3f>> objectPoints(calibrator->GetNumberOfRecords(),
                                                                 std::vector<cv::Point3f>(sheet.begin(), sheet.end()));
        std::vector<std::vector<cv::Point2f>> pointsLeft, pointsRight;
        for (auto const& view : CalibratorTestPeer::imagePointsLeft(*calibrator)) {
            pointsLeft.emplace_back(view.begin(), view.end());
        }
        for (auto const& view : CalibratorTestPeer::imagePointsRight(*calibrator)) {
            pointsRight.emplace_back(view.begin(), view.end());
        }
        cv::Mat K1 = readMat(left.file, "cameraMatrix"), D1 = readMat(left.file, "distCoefs");
        cv::Mat K2 = readMat(right.file, "cameraMatrix"), D2 = readMat(right.file, "distCoefs");
        cv::Mat R, T, E, F;
        double const expected = cv::stereoCalibrate(
            objectPoints, pointsLeft, pointsRight, K1, D1, K2, D2, cv::Size(640, 480), R, T, E, F, flags,
            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, DBL_EPSILON));

        ASSERT_EQ(calibrator->GetR().size(), cv::Size(3, 3));
        ASSERT_EQ(calibrator->GetT().size(), cv::Size(1, 3));
        if (model == Calibrator::MODEL_CLASSIC) {
            EXPECT_GT(rms, 0.0f);
            continue;
        }
        EXPECT_NEAR(rms, expected, 1e-6);
        EXPECT_LT(rotationBetweenDegrees(cv::Matx33d(calibrator->GetR()), cv::Matx33d(R)), 1e-4);
        EXPECT_LT(cv::norm(calibrator->GetT(), T), 1e-6 * cv::norm(T));
        EXPECT_LT(cv::norm(calibrator->GetE(), E), 1e-5 * cv::norm(E));
        EXPECT_LT(cv::norm(normalised(cv::Matx33d(calibrator->GetF())) - normalised(cv::Matx33d(F))), 1e-5);
    }
}

// After a stereo solve: the point-list add keeps the error and the last detection, the status
// goes back to ready; a reset then releases every result.
TEST_F(StereoCalibration, PointListAddKeepsTheErrorAndResetReleasesEveryResult) {
    auto calibrator = stereoCalibrator();
    float const rms = calibrator->ComputeCalibrationStereo(left.text, right.text, Calibrator::MODEL_RATIONAL, false);
    ASSERT_GT(rms, 0.0f);
    cv::Mat frameLeft = views[0].left.image.clone(), frameRight = views[0].right.image.clone();
    std::vector<cv::Point2d> pointsLeft, pointsRight;
    ASSERT_TRUE(calibrator->DetectStereoPoints(frameLeft, frameRight, pointsLeft, pointsRight, false));

    calibrator->AddStereoPoints(pointsLeft, pointsRight);
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_READY);
    EXPECT_EQ(calibrator->GetRMS(), rms);
    int const count = calibrator->GetNumberOfRecords();
    EXPECT_TRUE(calibrator->AddStereoPoints());  // the detection is still there
    EXPECT_EQ(calibrator->GetNumberOfRecords(), count + 1);
    EXPECT_EQ(calibrator->GetRMS(), -1.0f);  // which this form withdraws

    calibrator->Reset();
    for (cv::Mat const& result : {calibrator->GetKLeft(), calibrator->GetDistCoefsLeft(), calibrator->GetKRight(),
                                  calibrator->GetDistCoefsRight(), calibrator->GetR(), calibrator->GetT(),
                                  calibrator->GetE(), calibrator->GetF()}) {
        EXPECT_TRUE(result.empty()) << result.size();
    }
    EXPECT_EQ(calibrator->GetBaseline(), 0.0);
    EXPECT_EQ(calibrator->GetRMS(), -1.0f);
}

// The pair's result document carries the left camera under the single-camera keys, so it can stand
// in for the left camera's own result.
TEST_F(StereoCalibration, ResultDocumentOfThePairServesAsALeftResult) {
    auto calibrator = stereoCalibrator();
    float const rms = calibrator->ComputeCalibrationStereo(left.file, right.file, Calibrator::MODEL_RATIONAL, true);
    ASSERT_EQ(calibrator->GetStatus(), Calibrator::STATUS_COMPLETED);
    const cv::Mat R = calibrator->GetR().clone(), T = calibrator->GetT().clone();

    const std::string text = calibrator->SaveResult(true, dir + "/stereo");
    const std::string end = "\"sensor\": 1\n}";
    EXPECT_EQ(text.rfind("{\n    \"R\"", 0), 0u) << text.substr(0, 40);
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    const std::string file = dir + "/stereo.json";
    EXPECT_EQ(readFile(file), text);

    const nlohmann::json document = nlohmann::json::parse(text);
    std::set<std::string> keys;
    for (auto const& item : document.items()) keys.insert(item.key());
    EXPECT_EQ(keys, (std::set<std::string>{"R", "T", "cameraMatrix", "cameraMatrix2", "distCoefs", "distCoefs2",
                                           "error", "imgHeight", "imgWidth", "sensor"}));
    EXPECT_EQ(document["error"].get<double>(), static_cast<double>(rms));
    EXPECT_EQ(document["imgWidth"].get<int>(), 640);
    EXPECT_EQ(document["imgHeight"].get<int>(), 480);
    EXPECT_EQ(document["sensor"].get<int>(), 1);
    EXPECT_TRUE(sameMatrix(readMat(file, "R"), R));
    EXPECT_TRUE(sameMatrix(readMat(file, "T"), T));
    EXPECT_TRUE(sameMatrix(readMat(file, "cameraMatrix"), calibrator->GetKLeft()));
    EXPECT_TRUE(sameMatrix(readMat(file, "distCoefs"), calibrator->GetDistCoefsLeft()));
    EXPECT_TRUE(sameMatrix(readMat(file, "cameraMatrix2"), calibrator->GetKRight()));
    EXPECT_TRUE(sameMatrix(readMat(file, "distCoefs2"), calibrator->GetDistCoefsRight()));
    EXPECT_TRUE(sameMatrix(readMat(file, "cameraMatrix"), readMat(left.file, "cameraMatrix")));
    EXPECT_TRUE(sameMatrix(readMat(file, "distCoefs2"), readMat(right.file, "distCoefs")));

    EXPECT_GT(calibrator->ComputeCalibrationStereo(file, right.file, Calibrator::MODEL_RATIONAL, true), 0.0f);
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_COMPLETED);
    EXPECT_TRUE(sameMatrix(calibrator->GetR(), R));
    EXPECT_TRUE(sameMatrix(calibrator->GetT(), T));
}

TEST_F(StereoCalibration, ResultTextsSolveLikeTheResultFiles) {
    auto fromFiles = stereoCalibrator();
    auto fromTexts = stereoCalibrator();
    float const rmsFiles = fromFiles->ComputeCalibrationStereo(left.file, right.file, Calibrator::MODEL_RATIONAL, true);

    float rmsTexts = 0.0f;
    EXPECT_EQ(printedBy([&] {
                  rmsTexts =
                      fromTexts->ComputeCalibrationStereo(left.text, right.text, Calibrator::MODEL_RATIONAL, false);
              }),
              "");
    EXPECT_EQ(fromTexts->GetStatus(), Calibrator::STATUS_COMPLETED);
    EXPECT_EQ(rmsTexts, rmsFiles);
    EXPECT_TRUE(sameMatrix(fromTexts->GetR(), fromFiles->GetR()));
    EXPECT_TRUE(sameMatrix(fromTexts->GetT(), fromFiles->GetT()));
    EXPECT_TRUE(sameMatrix(fromTexts->GetKRight(), fromFiles->GetKRight()));
}

// Both cameras stay as their results give them: with the left focal length 2 % off, the solver
// may not fit the intrinsics back, so the error grows.
TEST_F(StereoCalibration, KeepsTheGivenIntrinsicsFixed) {
    nlohmann::json skewed = nlohmann::json::parse(left.text);
    double const focalLength = skewed["cameraMatrix"]["data"][0].get<double>() * 1.02;
    skewed["cameraMatrix"]["data"][0] = focalLength;
    auto calibrator = stereoCalibrator();

    float const exact = calibrator->ComputeCalibrationStereo(left.text, right.text, Calibrator::MODEL_RATIONAL, false);
    float const off =
        calibrator->ComputeCalibrationStereo(skewed.dump(), right.text, Calibrator::MODEL_RATIONAL, false);
    RecordProperty("rmsExact", std::to_string(exact));
    RecordProperty("rmsFocalLengthOff", std::to_string(off));
    EXPECT_GT(off, 5 * exact);
    EXPECT_EQ(calibrator->GetKLeft().at<double>(0, 0), focalLength);
}

// Results the solve cannot use: it says which one and why, and the status stays as it was.
TEST_F(StereoCalibration, RefusesResultsItCannotUse) {
    struct Case {
        char const* name;
        std::string left, right;
        bool fromFiles;
        float expected;
        std::string line;
        cv::Size leftDistortion, rightDistortion;  // what the getters give afterwards
    };
    const std::string absent = dir + "/absent.json";
    const cv::Size none;
    const Case cases[] = {
        {"LeftFileMissing", absent, right.file, true, 0.0f, "ERROR : Cannot open file: " + absent + "\n", none, none},
        {"RightFileMissing", left.file, absent, true, 0.0f, "ERROR : Cannot open file: " + absent + "\n", none, none},
        {"LeftFileClassic", left.classicFile, right.file, true, -1.0f, notRationalLine(left.classicFile), none, none},
        {"RightFileClassic", left.file, right.classicFile, true, -1.0f, notRationalLine(right.classicFile), none, none},
        {"LeftTextClassic", left.classicText, right.text, false, -1.0f, notRationalLine(left.classicText), none, none},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto calibrator = stereoCalibrator(5);
        ASSERT_EQ(calibrator->GetStatus(), Calibrator::STATUS_READY);

        float result = 0.0f;
        EXPECT_EQ(printedBy([&] {
                      result = calibrator->ComputeCalibrationStereo(c.left, c.right, Calibrator::MODEL_RATIONAL,
                                                                    c.fromFiles);
                  }),
                  c.line);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_READY);
        EXPECT_EQ(calibrator->GetDistCoefsLeft().size(), c.leftDistortion);
        EXPECT_EQ(calibrator->GetDistCoefsRight().size(), c.rightDistortion);
        EXPECT_TRUE(calibrator->GetR().empty());
        EXPECT_EQ(calibrator->GetBaseline(), 0.0);
    }
}

// The texts form hands the JSON library's parse error to the caller; the calibrator is unharmed.
TEST_F(StereoCalibration, TextsThatAreNotJsonRaiseTheParseError) {
    const std::pair<std::string, std::string> cases[] = {
        {"not json", right.text},
        {left.text, "{\"cameraMatrix\": "},
    };
    for (auto const& [leftText, rightText] : cases) {
        SCOPED_TRACE(leftText.substr(0, 10) + " / " + rightText.substr(0, 20));
        auto calibrator = stereoCalibrator(5);
        EXPECT_THROW(calibrator->ComputeCalibrationStereo(leftText, rightText, Calibrator::MODEL_RATIONAL, false),
                     nlohmann::json::parse_error);
        EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_READY);
        EXPECT_GT(calibrator->ComputeCalibrationStereo(left.text, right.text, Calibrator::MODEL_RATIONAL, false), 0.0f);
        EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_COMPLETED);
    }
}

// The count comes first: the result files are not even opened.
TEST_F(StereoCalibration, NeedsFiveSnapshots) {
    auto calibrator = stereoCalibrator(4);
    float result = 0.0f;
    EXPECT_EQ(printedBy([&] {
                  result = calibrator->ComputeCalibrationStereo(dir + "/absent.json", right.file,
                                                                Calibrator::MODEL_RATIONAL, true);
              }),
              "ERROR : Can't compute stereo calibration. At least 5 pictures are needed. Current: 4\n");
    EXPECT_EQ(result, -1.0f);
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_NOT_READY);
}

// While a solve runs nothing starts another, and T, E, F and the baseline say why they are withheld.
TEST_F(StereoCalibration, WithholdsEverythingWhileASolveRuns) {
    auto calibrator = stereoCalibrator(5);
    ASSERT_GT(calibrator->ComputeCalibrationStereo(left.file, right.file, Calibrator::MODEL_RATIONAL, true), 0.0f);
    calibrator->SetStatus(Calibrator::STATUS_PROGRESS);

    float result = 0.0f;
    EXPECT_EQ(printedBy([&] {
                  result =
                      calibrator->ComputeCalibrationStereo(left.file, right.file, Calibrator::MODEL_RATIONAL, true);
              }),
              "");
    EXPECT_EQ(result, -1.0f);
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_PROGRESS);

    struct Getter {
        char const* name;
        cv::Mat (Calibrator::*get)();
        bool logs;
    };
    const Getter getters[] = {
        {"GetT", &Calibrator::GetT, true},
        {"GetE", &Calibrator::GetE, true},
        {"GetF", &Calibrator::GetF, true},
        {"GetR", &Calibrator::GetR, false},
        {"GetKLeft", &Calibrator::GetKLeft, false},
        {"GetDistCoefsLeft", &Calibrator::GetDistCoefsLeft, false},
        {"GetKRight", &Calibrator::GetKRight, false},
        {"GetDistCoefsRight", &Calibrator::GetDistCoefsRight, false},
    };
    for (Getter const& getter : getters) {
        SCOPED_TRACE(getter.name);
        cv::Mat value;
        EXPECT_EQ(printedBy([&] { value = ((*calibrator).*getter.get)(); }), getter.logs ? kProgressLine : "");
        EXPECT_TRUE(value.empty());
    }
    double baseline = 0.0;
    EXPECT_EQ(printedBy([&] { baseline = calibrator->GetBaseline(); }), kProgressLine);
    EXPECT_EQ(baseline, -1.0);

    calibrator->SetStatus(Calibrator::STATUS_COMPLETED);  // the results were only withheld
    EXPECT_EQ(calibrator->GetT().size(), cv::Size(1, 3));
    EXPECT_GT(calibrator->GetBaseline(), 0.0);
}

// A single-camera calibrator holds a solved camera, yet has no stereo solve and no stereo results.
TEST_F(StereoCalibration, SingleCameraCalibratorHasNoStereoSolveOrResults) {
    Calibrator& mono = *left.calibrator;
    ASSERT_EQ(mono.GetStatus(), Calibrator::STATUS_COMPLETED);

    float result = 0.0f;
    double baseline = -1.0;
    std::vector<cv::Mat> stereoResults;
    EXPECT_EQ(printedBy([&] {
                  result = mono.ComputeCalibrationStereo(left.file, right.file, Calibrator::MODEL_RATIONAL, true);
                  baseline = mono.GetBaseline();
                  for (auto get : {&Calibrator::GetR, &Calibrator::GetT, &Calibrator::GetE, &Calibrator::GetF,
                                   &Calibrator::GetKLeft, &Calibrator::GetDistCoefsLeft, &Calibrator::GetKRight,
                                   &Calibrator::GetDistCoefsRight}) {
                      stereoResults.push_back((mono.*get)());
                  }
              }),
              "");
    EXPECT_EQ(result, -1.0f);
    EXPECT_EQ(baseline, 0.0);
    for (cv::Mat const& value : stereoResults) EXPECT_TRUE(value.empty());
    EXPECT_EQ(mono.GetStatus(), Calibrator::STATUS_COMPLETED);
    EXPECT_EQ(mono.GetDistCoefs().size(), cv::Size(5, 1));  // its own classic solve, not the files' cameras
}

TEST_F(StereoCalibration, ThreadedSolveRunsToCompletion) {
    auto calibrator = stereoCalibrator();
    std::vector<int> seen{calibrator->GetStatus()};
    calibrator->ComputeCalibrationStereoMultithread(left.text, right.text, Calibrator::MODEL_RATIONAL);
    bool const completed = testsupport::eventually([&] {
        const int status = calibrator->GetStatus();
        if (status != seen.back()) seen.push_back(status);
        return status == Calibrator::STATUS_COMPLETED;
    });
    ASSERT_TRUE(completed);
    // The poll may miss the short STATUS_PROGRESS, but must see nothing else.
    const std::vector<int> full{200, 400, 300}, missedProgress{200, 300};
    EXPECT_TRUE(seen == full || seen == missedProgress) << testing::PrintToString(seen);
    EXPECT_LT(std::abs(calibrator->GetBaseline() - rig->baseline()) / rig->baseline(), 0.01);
}

// A text the JSON library rejects ends the detached solve with an error line, not the program.
TEST_F(StereoCalibration, ThreadedSolveLogsAParseErrorAndKeepsTheStatus) {
    auto calibrator = stereoCalibrator(5);
    std::string output;
    bool logged = false;
    {
        StdoutToFile capture(dir + "/threaded.log");
        calibrator->ComputeCalibrationStereoMultithread("not json", right.text, Calibrator::MODEL_RATIONAL);
        logged = testsupport::eventually([&] { return capture.text().find('\n') != std::string::npos; });
        output = capture.text();
    }
    ASSERT_TRUE(logged);
    EXPECT_EQ(output.rfind("ERROR : Stereo calibration failed: ", 0), 0u) << output;
    EXPECT_NE(output.find("parse error"), std::string::npos) << output;
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_READY);
}

// The destructor waits for a detached solve wherever it is. The rejected text is long, so the
// parser is still at it when the calibrator goes, and its line must be out before the destructor
// returns. Under AddressSanitizer a solve outliving its calibrator would also be caught reading
// freed memory.
TEST_F(StereoCalibration, DestroyingTheCalibratorWaitsForItsThreadedSolve) {
    std::string longNonJson = "[";
    for (int i = 0; i < 1000000; ++i) longNonJson += "0.125,";
    longNonJson += "x";

    testing::internal::CaptureStdout();
    stereoCalibrator(5)->ComputeCalibrationStereoMultithread(left.text, right.text, Calibrator::MODEL_RATIONAL);
    stereoCalibrator(5)->ComputeCalibrationStereoMultithread(longNonJson, right.text, Calibrator::MODEL_RATIONAL);
    const std::string output = testing::internal::GetCapturedStdout();
    // One line, the parse error's: the good solve says nothing, unless it ran on a freed calibrator.
    EXPECT_EQ(output.rfind("ERROR : Stereo calibration failed: [json.exception.parse_error", 0), 0u)
        << output.substr(0, 300);
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output.substr(0, 300);
}

// Damaged result files, given as the right camera's: each ends in a refusal with its lines, or in
// the document layer's error, and the earlier solve stays whole (intrinsics, R, T, error, status).
TEST_F(StereoCalibration, DamagedResultFilesAreRefusedAndTheEarlierResultStaysWhole) {
    enum class Outcome { Refused, ParseError, TypeError };
    struct Case {
        char const* name;
        std::function<std::string(nlohmann::json)> damage;  // the file's text from the good document
        Outcome outcome;
        std::vector<std::string> lines;  // the refusal's, without their "ERROR : " prefix
    };
    const std::string file = dir + "/damaged.json";
    const std::string cameraLine =
        "ERROR: The camera matrix of '" + file + "' is not 3 x 3. Stereo calibration cannot be processed.";
    const std::string notRational =
        "ERROR: The calibration model of '" + file + "' is not rational. Stereo calibration cannot be processed.";
    auto edited = [](std::function<void(nlohmann::json&)> edit) {
        return [edit](nlohmann::json document) {
            edit(document);
            return document.dump(4);
        };
    };
    auto data = [](int count) {
        std::vector<double> values(static_cast<size_t>(count), 1.0);
        return nlohmann::json(values);
    };
    const Case cases[] = {
        {"Truncated",
         [](nlohmann::json d) {
             const std::string t = d.dump(4);
             return t.substr(0, t.size() / 2);
         },
         Outcome::ParseError,
         {}},
        {"Empty", [](nlohmann::json) { return std::string(); }, Outcome::ParseError, {}},
        {"NotJson",
         [](nlohmann::json) { return std::string("cameraMatrix = [1 0 0; 0 1 0; 0 0 1]"); },
         Outcome::ParseError,
         {}},
        {"NotAnObject", [](nlohmann::json) { return std::string("[1, 2, 3]"); }, Outcome::TypeError, {}},
        {"CameraMatrixIsText", edited([](nlohmann::json& d) { d["cameraMatrix"] = "K"; }), Outcome::TypeError, {}},
        {"NoDistortion", edited([](nlohmann::json& d) { d.erase("distCoefs"); }), Outcome::TypeError, {}},
        {"RowsAreText", edited([](nlohmann::json& d) { d["cameraMatrix"]["rows"] = "3"; }), Outcome::TypeError, {}},
        // The library reads true as 1.
        {"TypeIsABool",
         edited([](nlohmann::json& d) { d["distCoefs"]["type"] = true; }),
         Outcome::Refused,
         {"ERROR: The matrix 'distCoefs' has the depth 6, not the depth 1 of its type 1.", notRational}},
        {"DataIsAnObject",
         edited([](nlohmann::json& d) { d["distCoefs"]["data"] = nlohmann::json::object(); }),
         Outcome::TypeError,
         {}},
        {"DataHoldsText",
         edited([](nlohmann::json& d) { d["cameraMatrix"]["data"][4] = "500"; }),
         Outcome::TypeError,
         {}},
        {"DataHoldsNull",
         edited([](nlohmann::json& d) { d["cameraMatrix"]["data"][0] = nullptr; }),
         Outcome::TypeError,
         {}},
        {"HundredThousandSquaredCamera",
         edited([](nlohmann::json& d) {
             d["cameraMatrix"]["rows"] = 100000;
             d["cameraMatrix"]["cols"] = 100000;
         }),
         Outcome::Refused,
         {"ERROR: The matrix 'cameraMatrix' holds 9 values, not the 10000000000 its 100000 x 100000 elements need.",
          cameraLine}},
        {"HundredThousandSquaredDistortion",
         edited([](nlohmann::json& d) {
             d["distCoefs"]["rows"] = 100000;
             d["distCoefs"]["cols"] = 100000;
         }),
         Outcome::Refused,
         {"ERROR: The matrix 'distCoefs' holds 14 values, not the 10000000000 its 100000 x 100000 elements need.",
          notRational}},
        {"DataShorter",
         edited([&](nlohmann::json& d) { d["cameraMatrix"]["data"] = data(8); }),
         Outcome::Refused,
         {"ERROR: The matrix 'cameraMatrix' holds 8 values, not the 9 its 3 x 3 elements need.", cameraLine}},
        {"DataLonger",
         edited([&](nlohmann::json& d) { d["cameraMatrix"]["data"] = data(10); }),
         Outcome::Refused,
         {"ERROR: The matrix 'cameraMatrix' holds 10 values, not the 9 its 3 x 3 elements need.", cameraLine}},
        {"NegativeRows",
         edited([](nlohmann::json& d) { d["cameraMatrix"]["rows"] = -3; }),
         Outcome::Refused,
         {"ERROR: The matrix 'cameraMatrix' has the negative size -3 x 3.", cameraLine}},
        {"NegativeCols",
         edited([](nlohmann::json& d) { d["distCoefs"]["cols"] = -14; }),
         Outcome::Refused,
         {"ERROR: The matrix 'distCoefs' has the negative size 1 x -14.", notRational}},
        {"TypeOfBytes",
         edited([](nlohmann::json& d) { d["cameraMatrix"]["type"] = CV_8U; }),
         Outcome::Refused,
         {"ERROR: The matrix 'cameraMatrix' has the depth 6, not the depth 0 of its type 0.", cameraLine}},
        {"TypeOfTwoChannels",
         edited([](nlohmann::json& d) { d["cameraMatrix"]["type"] = CV_64FC2; }),
         Outcome::Refused,
         {"ERROR: The matrix 'cameraMatrix' holds 9 values, not the 18 its 3 x 3 elements need.", cameraLine}},
        {"TwoChannelCameraOfItsValues",
         edited([&](nlohmann::json& d) {
             d["cameraMatrix"]["type"] = CV_64FC2;
             d["cameraMatrix"]["data"] = data(18);
         }),
         Outcome::Refused,
         {cameraLine}},
        {"CameraTwoByTwo",
         edited([&](nlohmann::json& d) {
             d["cameraMatrix"]["rows"] = 2;
             d["cameraMatrix"]["cols"] = 2;
             d["cameraMatrix"]["data"] = data(4);
         }),
         Outcome::Refused,
         {cameraLine}},
        {"DistortionInTwoRows",
         edited([&](nlohmann::json& d) {
             d["distCoefs"]["rows"] = 2;
             d["distCoefs"]["data"] = data(28);
         }),
         Outcome::Refused,
         {"ERROR: The distortion coefficients of '" + file +
          "' are not one row. Stereo calibration cannot be processed."}},
    };
    const nlohmann::json good = nlohmann::json::parse(right.text);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto calibrator = stereoCalibrator(5);
        ASSERT_GT(calibrator->ComputeCalibrationStereo(left.file, right.file, Calibrator::MODEL_RATIONAL, true), 0.0f);
        const std::string before = calibrator->SaveResult(false, "");
        ASSERT_FALSE(before.empty());
        std::ofstream(file, std::ios::binary) << c.damage(good);

        float result = 0.0f;
        std::string printed;
        auto solve = [&] {
            printed = printedBy([&] {
                result = calibrator->ComputeCalibrationStereo(left.file, file, Calibrator::MODEL_RATIONAL, true);
            });
        };
        switch (c.outcome) {
            case Outcome::ParseError: EXPECT_THROW(solve(), nlohmann::json::parse_error); break;
            case Outcome::TypeError: EXPECT_THROW(solve(), nlohmann::json::type_error); break;
            case Outcome::Refused:
                solve();
                EXPECT_EQ(result, -1.0f);
                break;
        }
        std::string expected;
        for (std::string const& line : c.lines) expected += "ERROR : " + line + "\n";
        EXPECT_EQ(printed, expected);
        EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_COMPLETED);
        EXPECT_EQ(calibrator->SaveResult(false, ""), before);
    }
}

// A re-solve that is refused, or whose solver raises, leaves the earlier solve whole: its
// intrinsics, R, T, error and status, so the result file still describes one solve.
TEST_F(StereoCalibration, FailedResolveKeepsTheEarlierResultWhole) {
    nlohmann::json tooLong = nlohmann::json::parse(right.text);
    tooLong["distCoefs"]["cols"] = 20;  // rational by its width, but more than the solver takes
    for (int i = 0; i < 6; ++i) tooLong["distCoefs"]["data"].push_back(0.0);
    struct Case {
        char const* name;
        std::string left, right;
        bool raises;
    };
    const Case cases[] = {
        {"SolverRaises", left.text, tooLong.dump(), true},
        {"LeftNotRational", left.classicText, right.text, false},
        {"RightNotRational", left.text, right.classicText, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto calibrator = stereoCalibrator(5);
        ASSERT_GT(calibrator->ComputeCalibrationStereo(left.text, right.text, Calibrator::MODEL_RATIONAL, false), 0.0f);
        const std::string before = calibrator->SaveResult(false, "");
        ASSERT_FALSE(before.empty());

        if (c.raises) {
            EXPECT_THROW(calibrator->ComputeCalibrationStereo(c.left, c.right, Calibrator::MODEL_RATIONAL, false),
                         cv::Exception);
        } else {
            EXPECT_EQ(calibrator->ComputeCalibrationStereo(c.left, c.right, Calibrator::MODEL_RATIONAL, false), -1.0f);
        }
        EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_COMPLETED);
        EXPECT_EQ(calibrator->SaveResult(false, ""), before);
        EXPECT_EQ(calibrator->GetDistCoefsRight().size(), cv::Size(14, 1));
    }
}

}  // namespace
