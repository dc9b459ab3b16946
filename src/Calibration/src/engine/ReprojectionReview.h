#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

// One picture of the reprojection review: a snapshot frame with the target's centres projected
// through the solved camera, the snapshot's error and the overall error.
namespace ReprojectionReview {

// What the review needs of one snapshot and its share of a solve's results.
struct View {
    cv::Mat frame;
    std::vector<cv::Point3d> objectPoints;
    cv::Mat rvec;  // 3 x 1 or 1 x 1 three-channel, double
    cv::Mat tvec;
    double error = 0.0;
};

// "Frame: i / N", "Error: e", "Total RMS: r", numbers in a stream's default format; index from 0.
std::vector<std::string> lines(int index, int count, double error, float rms);

// A copy of the view's frame with the three lines and the projected grid drawn on it.
cv::Mat render(View const& view, int index, int count, float rms, cv::Mat const& cameraMatrix, cv::Mat const& distCoefs,
               cv::Size patternSize);

}  // namespace ReprojectionReview
