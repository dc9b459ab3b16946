/*
 * Checks what SaveResult makes of a solved calibrator: the JSON text it returns, the file it
 * writes, the name that file gets and the calls it refuses. Solved calibrators come from solved(),
 * and a saved result is read back both with nlohmann::json and with the JSON class. The fixture
 * moves the process into the test's directory, so relative names land there and filesWritten() can
 * account for them. Working directory, captured stdout and the TZ variable belong to the whole
 * process, so each is put back after use.
 */
#include "Calibrator.h"
#include "JSON.h"
#include "Log.h"
#include "SampleFrames.h"
#include "SampleSnapshots.h"
#include "ScopedLogLevel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Log messages are read from stdout. GoogleTest allows one stdout capture at a time, so an action
// must not start another.
std::string logOf(std::function<void()> const& action) {
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

// Binary mode keeps line ends as they are, so the result can be compared byte for byte. A file
// that can't be opened reads as an empty string.
std::string readFile(fs::path const& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// "YYYYMMDDhh:mm:ss": eight digits of the date, then the time of day with colons.
bool isDateAndTime(std::string const& text) {
    // A 'd' stands for any digit and other characters for themselves: ten digits cover the date
    // and the hour, 16 characters in all.
    const std::string shape = "dddddddddd:dd:dd";
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        // The cast matters because std::isdigit is undefined for negative values, which a plain
        // char can hold.
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
    }
    return true;
}

// Each test runs in a directory of its own, also the working directory for names without one.
class ResultFile : public testing::Test {
protected:
    // Keeps messages below error level out of the captured output, which the tests compare as a
    // whole.
    testsupport::ScopedLogLevel const errorsOnly{Log::LEVEL_ERROR};  // for the whole test, then restored

    void SetUp() override {
        previousDirectory = fs::current_path();
        // The process id keeps parallel runs apart, the test name keeps tests of one process
        // apart.
        dir = fs::temp_directory_path() / ("lensquire-result-" + std::to_string(getpid()) + "-" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        fs::current_path(dir);
    }
    void TearDown() override {
        // Leaves the directory before deleting it, so the process doesn't stay in a working
        // directory that is gone.
        fs::current_path(previousDirectory);
        fs::remove_all(dir);
    }

    // Uses EXPECT because GoogleTest's ASSERT macros only work in functions returning void; after
    // a failed solve the test therefore goes on.
    static std::unique_ptr<Calibrator> solved(int model) {
        auto calibrator = testsupport::webcamCalibrator(8);
        calibrator->ComputeCalibration(model);
        EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_COMPLETED);
        return calibrator;
    }

    // Lists subdirectories too, without looking into them. The order is unspecified, so tests
    // compare at most one name.
    std::vector<std::string> filesWritten() const {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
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
    // rfind with position 0 matches only at the very start, which fixes the first member and the
    // four-space indent.
    EXPECT_EQ(text.rfind("{\n    \"cameraMatrix\": {", 0), 0u);
    const std::string ending = ",\n    \"sensor\": 0\n}";
    EXPECT_EQ(text.substr(text.size() - ending.size()), ending);
    const nlohmann::json document = nlohmann::json::parse(text);
    EXPECT_EQ(document.size(), 6u);
    EXPECT_TRUE(document["sensor"].is_number_integer());
    EXPECT_TRUE(document["error"].is_number_float());
    // Widening the float to double is exact, so the number in the text must read back without any
    // rounding.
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
    // A maximum norm of 0 means that no element differs, so the text carries enough digits to
    // restore each double.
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
    // SaveResult doesn't create directories: a name below a missing one fails, as the test with
    // "missing/left" shows.
    fs::create_directory("results");

    // The extension is appended even to a name that already ends in it.
    calibrator->SaveResult(true, "out.json");
    calibrator->SaveResult(true, "results/cam");

    EXPECT_TRUE(fs::exists("out.json.json"));
    EXPECT_TRUE(fs::exists("results/cam.json"));
}

// The stamp's fields run from the year down to the second at fixed widths, so in a zone without
// daylight-saving changes its text sorts as the time does: a stamp taken between two readings of
// the clock lies between theirs, also across midnight.
std::string stampAt(std::time_t time) {
    std::tm local{};
    localtime_r(&time, &local);
    char text[32];
    // strftime returns the length without the terminator, here 16, which becomes the length of the
    // string.
    return std::string(text, std::strftime(text, sizeof text, "%Y%m%d%H:%M:%S", &local));
}

TEST_F(ResultFile, EmptyNameIsStampedWithTheDateAndTime) {
    const std::string previousZone = std::getenv("TZ") ? std::getenv("TZ") : "";
    // UTC has no daylight-saving changes, which the text comparison of stamps relies on. tzset
    // makes the new zone take effect.
    setenv("TZ", "UTC", 1);
    tzset();
    auto calibrator = solved(Calibrator::MODEL_CLASSIC);

    const std::string before = stampAt(std::time(nullptr));
    calibrator->SaveResult(true, "");
    const std::string after = stampAt(std::time(nullptr));

    auto const names = filesWritten();
    ASSERT_EQ(names.size(), 1u);
    // "mono", the 16 characters of the stamp and ".json" make 25.
    ASSERT_EQ(names[0].size(), 4 + 16 + 5u) << names[0];
    EXPECT_EQ(names[0].substr(0, 4), "mono");
    const std::string stamp = names[0].substr(4, 16);
    EXPECT_TRUE(isDateAndTime(stamp)) << names[0];
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(names[0].substr(20), ".json");
    const std::string direct = calibrator->currentDateTime();
    EXPECT_TRUE(isDateAndTime(direct));
    EXPECT_LE(after, direct);

    if (previousZone.empty()) {
        unsetenv("TZ");
    } else {
        setenv("TZ", previousZone.c_str(), 1);
    }
    tzset();
}

TEST_F(ResultFile, TextOnlyWritesNoFile) {
    const std::string text = solved(Calibrator::MODEL_CLASSIC)->SaveResult(false, "left");
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(filesWritten().empty());
}

TEST_F(ResultFile, UnwritableFileIsReportedAndTheTextStillReturned) {
    auto calibrator = solved(Calibrator::MODEL_CLASSIC);
    std::string text;
    // The directory "missing" doesn't exist, so opening the file fails.
    const std::string log = logOf([&] { text = calibrator->SaveResult(true, "missing/left"); });
    EXPECT_EQ(log, "ERROR : Cannot save file: missing/left.json\n");
    EXPECT_EQ(text, calibrator->SaveResult(false, ""));
}

TEST_F(ResultFile, RefusedWithoutACompletedSolve) {
    struct Case {
        char const* name;
        std::function<void(Calibrator&)> prepare;
        char const* log;
    };
    // The first two cases log an error. The last two set the status by hand and are refused
    // silently; the last shows that a completed status isn't enough without results.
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
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto calibrator = testsupport::webcamCalibrator(6);
        c.prepare(*calibrator);
        // A value SaveResult wouldn't return, so the empty text below must come from the call.
        std::string text = "unset";
        EXPECT_EQ(logOf([&] { text = calibrator->SaveResult(true, "left"); }), c.log);
        EXPECT_EQ(text, "");
        EXPECT_TRUE(filesWritten().empty());
    }
}

}  // namespace
