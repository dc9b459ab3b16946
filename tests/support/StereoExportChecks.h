#pragma once

// Checks, for the tests of lensquire-batch, that a stereo pair's exports read back under their
// documented names and hold the pair's result: the cv::FileStorage file, and the two ROS
// camera_info files, each read by libyaml and by OpenCV's YAML reader. Header only: it asserts
// with gtest in the test program that includes it.

#include "JSON.h"
#include "ToolScratch.h"
#include "YamlFile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <opencv2/core.hpp>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// The values of a ROS matrix member ("rows", "cols", "data") as libyaml reads them.
inline cv::Mat rosMatrixOf(nlohmann::json const& member) {
    if (!member.is_object() || !member.contains("data") || !member["data"].is_array()) return cv::Mat();
    std::vector<double> values;
    for (nlohmann::json const& value : member["data"]) values.push_back(value.is_number() ? value.get<double>() : NAN);
    int const rows = member.value("rows", 0), cols = member.value("cols", 0);
    if (values.empty() || rows * cols != static_cast<int>(values.size())) return cv::Mat();
    return cv::Mat(values, true).reshape(1, rows);
}

// The same member as OpenCV's reader takes it.
inline cv::Mat rosMatrixOf(cv::FileNode const& member) {
    std::vector<double> values;
    member["data"] >> values;
    int const rows = static_cast<int>(member["rows"]), cols = static_cast<int>(member["cols"]);
    if (values.empty() || rows * cols != static_cast<int>(values.size())) return cv::Mat();
    return cv::Mat(values, true).reshape(1, rows);
}

// Exactly equal values in the same shape (`rowOnly`: in the same order, whatever the shape).
inline bool sameMatrix(cv::Mat const& a, cv::Mat const& b, bool rowOnly = false) {
    if (a.empty() || b.empty() || a.total() != b.total()) return false;
    if (rowOnly) return sameMatrix(a.reshape(1, 1), b.reshape(1, 1));
    cv::Mat x, y;
    a.convertTo(x, CV_64F);
    b.convertTo(y, CV_64F);
    return a.rows == b.rows && cv::norm(x, y, cv::NORM_INF) == 0;
}

// The pair written with `--output NAME --export_opencv OPENCV --export_ros ROS`: `result` is
// NAME.json, `cameraName` the ROS name of the pair (its cameras' are it with "_left" and "_right");
// `rosModel` the ROS distortion_model and `rosCoefficients` how many coefficients it has.
inline void expectStereoExports(std::filesystem::path const& result, std::string const& cameraName,
                                std::filesystem::path const& opencv, std::filesystem::path const& ros,
                                std::string const& rosModel, int rosCoefficients, bool fisheye) {
    JSON document;
    ASSERT_TRUE(document.load(result.string())) << result;
    const cv::Mat K[2] = {document.readMat("cameraMatrix"), document.readMat("cameraMatrix2")};
    cv::Mat D[2] = {document.readMat("distCoefs"), document.readMat("distCoefs2")};
    ASSERT_FALSE(K[0].empty() || K[1].empty() || D[0].empty() || D[1].empty()) << result;
    for (cv::Mat& coefficients : D) coefficients = coefficients.reshape(1, 1);
    const cv::Mat T = document.readMat("T");
    const cv::Size size(document.readInt("imgWidth"), document.readInt("imgHeight"));

    // cv::FileStorage: the left camera under the single camera's keys, the right one's with "_right".
    {
        SCOPED_TRACE(opencv.string());
        cv::FileStorage storage(opencv.string(), cv::FileStorage::READ);
        ASSERT_TRUE(storage.isOpened());
        EXPECT_EQ(static_cast<int>(storage["image_width"]), size.width);
        EXPECT_EQ(static_cast<int>(storage["image_height"]), size.height);
        EXPECT_GT(static_cast<double>(storage["rms"]), 0.0);
        char const* const keys[2][2] = {{"camera_matrix", "distortion_coefficients"},
                                        {"camera_matrix_right", "distortion_coefficients_right"}};
        for (int side = 0; side < 2; ++side) {
            cv::Mat matrix, coefficients;
            storage[keys[side][0]] >> matrix;
            storage[keys[side][1]] >> coefficients;
            EXPECT_TRUE(sameMatrix(matrix, K[side])) << keys[side][0] << " " << matrix;
            EXPECT_TRUE(sameMatrix(coefficients, D[side], true)) << keys[side][1] << " " << coefficients;
        }
        cv::Mat R, translation;
        storage["R"] >> R;
        storage["T"] >> translation;
        EXPECT_TRUE(sameMatrix(R, document.readMat("R"))) << R;
        EXPECT_TRUE(sameMatrix(translation, T, true)) << translation;
        EXPECT_EQ(static_cast<std::string>(storage["distortion_model"]), fisheye ? "fisheye" : "");
        if (fisheye) {
            EXPECT_EQ(static_cast<int>(storage["fisheye_model"]), 1);
        }
    }

    // ROS: FILE for the left camera, FILE with "_right" before its extension for the right one.
    const std::filesystem::path rosFiles[2] = {
        ros, ros.parent_path() / (ros.stem().string() + "_right" + ros.extension().string())};
    EXPECT_FALSE(std::filesystem::exists(ros.string() + "_right"));
    double const baseline = cv::norm(T);
    for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(rosFiles[side].string());
        ASSERT_TRUE(std::filesystem::exists(rosFiles[side]));
        nlohmann::json yaml;
        try {
            yaml = readYamlFile(rosFiles[side]);
        } catch (std::exception const& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        const std::string text = "%YAML:1.0\n" + readText(rosFiles[side]);
        cv::FileStorage storage(text, cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_YAML);
        ASSERT_TRUE(storage.isOpened());

        EXPECT_EQ(yaml.value("image_width", 0), size.width);
        EXPECT_EQ(yaml.value("image_height", 0), size.height);
        EXPECT_EQ(yaml.value("camera_name", ""), cameraName + (side ? "_right" : "_left"));
        EXPECT_EQ(yaml.value("distortion_model", ""), rosModel);
        EXPECT_EQ(static_cast<std::string>(storage["camera_name"]), cameraName + (side ? "_right" : "_left"));
        EXPECT_EQ(static_cast<std::string>(storage["distortion_model"]), rosModel);

        const cv::Mat matrix = rosMatrixOf(yaml["camera_matrix"]);
        const cv::Mat coefficients = rosMatrixOf(yaml["distortion_coefficients"]);
        const cv::Mat rectification = rosMatrixOf(yaml["rectification_matrix"]);
        const cv::Mat projection = rosMatrixOf(yaml["projection_matrix"]);
        EXPECT_TRUE(sameMatrix(matrix, K[side])) << matrix;
        EXPECT_TRUE(sameMatrix(coefficients, D[side].colRange(0, std::min(rosCoefficients, D[side].cols))))
            << coefficients;
        EXPECT_EQ(coefficients.cols, rosCoefficients);
        ASSERT_EQ(rectification.size(), cv::Size(3, 3));
        EXPECT_LT(cv::norm(rectification * rectification.t(), cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 1e-9);
        EXPECT_NEAR(cv::determinant(rectification), 1.0, 1e-9);
        ASSERT_EQ(projection.size(), cv::Size(4, 3));
        // The rectified pair: the left camera at the origin, the right one a baseline beside it.
        EXPECT_NEAR(std::abs(projection.at<double>(0, 3) / projection.at<double>(0, 0)), side ? baseline : 0.0,
                    1e-4 * baseline);
        for (char const* member :
             {"camera_matrix", "distortion_coefficients", "rectification_matrix", "projection_matrix"}) {
            EXPECT_TRUE(sameMatrix(rosMatrixOf(storage[member]), rosMatrixOf(yaml[member]))) << member;
        }
    }
}

}  // namespace testsupport
