#include "Calibrator.h"
#include "JSON.h"
#include "Log.h"
#include "SampleFrames.h"
#include "SampleSnapshots.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string logOf(const std::function<void()>& action) {
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// "YYYYMMDDhh:mm:ss": eight digits of the date, then the time of day with colons.
bool isDateAndTime(const std::string& text) {
    const std::string shape = "dddddddddd:dd:dd";
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
    }
    return true;
}

// Each test runs in a directory of its own, also the working directory for names without one.
class ResultFile : public testing::Test {
protected:
    static void SetUpTestSuite() { Log::LOG_LEVEL = 1; }
    static void TearDownTestSuite() { Log::LOG_LEVEL = 4; }

    void SetUp() override {
        previousDirectory = fs::current_path();
        dir = fs::temp_directory_path() / ("lensquire-result-" + std::to_string(getpid()) + "-" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        fs::current_path(dir);
    }
    void TearDown() override {
        fs::current_path(previousDirectory);
        fs::remove_all(dir);
    }

    static std::unique_ptr<Calibrator> solved(int model) {
        auto calibrator = testsupport::webcamCalibrator(8);
        calibrator->ComputeCalibration(model);
        EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_COMPLETED);
        return calibrator;
    }

    std::vector<std::string> filesWritten() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        return names;
    }

    fs::path previousDirectory;
    fs::path dir;
};

TEST_F(ResultFile, SingleCameraResultHoldsTheSolve) {
    auto calibrator = solved(Calibrator::MODEL_CLASSIC);

    const std::string text = calibrator->SaveResult(true, "left");

    ASSERT_EQ(filesWritten(), std::vector<std::string>{"left.json"});
    EXPECT_EQ(readFile(dir / "left.json"), text);
    EXPECT_EQ(text.rfind("{\n    \"cameraMatrix\": {", 0), 0u);
    const std::string ending = ",\n    \"sensor\": 0\n}";
    EXPECT_EQ(text.substr(text.size() - ending.size()), ending);
    const nlohmann::json document = nlohmann::json::parse(text);
    EXPECT_EQ(document.size(), 6u);
    EXPECT_TRUE(document["sensor"].is_number_integer());
    EXPECT_TRUE(document["error"].is_number_float());
    EXPECT_EQ(document["error"].get<double>(), static_cast<double>(calibrator->GetRMS()));
    EXPECT_EQ(document["imgWidth"], 640);
    EXPECT_EQ(document["imgHeight"], 480);
    EXPECT_EQ(document["cameraMatrix"]["rows"], 3);
    EXPECT_EQ(document["cameraMatrix"]["cols"], 3);
    EXPECT_EQ(document["cameraMatrix"]["type"], CV_64F);
    EXPECT_EQ(document["distCoefs"]["rows"], 1);
    EXPECT_EQ(document["distCoefs"]["cols"], 5);

    JSON reread;
    ASSERT_TRUE(reread.load("left.json"));
    EXPECT_EQ(cv::norm(reread.readMat("cameraMatrix"), calibrator->GetK(), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(reread.readMat("distCoefs"), calibrator->GetDistCoefs(), cv::NORM_INF), 0.0);
}

TEST_F(ResultFile, RationalResultHasFourteenCoefficients) {
    const nlohmann::json document = nlohmann::json::parse(solved(Calibrator::MODEL_RATIONAL)->SaveResult(false, ""));
    EXPECT_EQ(document["distCoefs"]["rows"], 1);
    EXPECT_EQ(document["distCoefs"]["cols"], 14);
}

TEST_F(ResultFile, NamesAlwaysGetTheExtension) {
    auto calibrator = solved(Calibrator::MODEL_CLASSIC);
    fs::create_directory("results");

    calibrator->SaveResult(true, "out.json");
    calibrator->SaveResult(true, "results/cam");

    EXPECT_TRUE(fs::exists("out.json.json"));
    EXPECT_TRUE(fs::exists("results/cam.json"));
}

TEST_F(ResultFile, EmptyNameIsStampedWithTheDateAndTime) {
    auto calibrator = solved(Calibrator::MODEL_CLASSIC);
    char today[16];
    const std::time_t now = std::time(nullptr);
    std::strftime(today, sizeof today, "%Y%m%d", std::localtime(&now));

    calibrator->SaveResult(true, "");

    const auto names = filesWritten();
    ASSERT_EQ(names.size(), 1u);
    ASSERT_EQ(names[0].size(), 4 + 16 + 5u) << names[0];
    EXPECT_EQ(names[0].substr(0, 4), "mono");
    EXPECT_TRUE(isDateAndTime(names[0].substr(4, 16))) << names[0];
    EXPECT_EQ(names[0].substr(20), ".json");
    EXPECT_EQ(names[0].substr(4, 8), today);  // unless the test ran across midnight
    EXPECT_TRUE(isDateAndTime(calibrator->currentDateTime()));
}

TEST_F(ResultFile, TextOnlyWritesNoFile) {
    const std::string text = solved(Calibrator::MODEL_CLASSIC)->SaveResult(false, "left");
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(filesWritten().empty());
}

TEST_F(ResultFile, UnwritableFileIsReportedAndTheTextStillReturned) {
    auto calibrator = solved(Calibrator::MODEL_CLASSIC);
    std::string text;
    const std::string log = logOf([&] { text = calibrator->SaveResult(true, "missing/left"); });
    EXPECT_EQ(log, "ERROR : Cannot save file: missing/left.json\n");
    EXPECT_EQ(text, calibrator->SaveResult(false, ""));
}

TEST_F(ResultFile, RefusedWithoutACompletedSolve) {
    struct Case {
        const char* name;
        std::function<void(Calibrator&)> prepare;
        const char* log;
    };
    const Case cases[] = {
        {"before any solve", [](Calibrator&) {}, "ERROR : The calibration process has not been performed yet.\n"},
        {"after an add that follows a solve",
         [](Calibrator& c) {
             c.ComputeCalibration(Calibrator::MODEL_CLASSIC);
             testsupport::addSnapshots(c, testsupport::webcamRenderer(),
                                       {testsupport::variedPoses(testsupport::typicalWebcam(), {})[9]});
         },
         "ERROR : The calibration process has not been performed yet.\n"},
        {"during a solve", [](Calibrator& c) { c.SetStatus(Calibrator::STATUS_PROGRESS); }, ""},
        {"completed without results", [](Calibrator& c) { c.SetStatus(Calibrator::STATUS_COMPLETED); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto calibrator = testsupport::webcamCalibrator(6);
        c.prepare(*calibrator);
        std::string text = "unset";
        EXPECT_EQ(logOf([&] { text = calibrator->SaveResult(true, "left"); }), c.log);
        EXPECT_EQ(text, "");
        EXPECT_TRUE(filesWritten().empty());
    }
}

}  // namespace
