#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

// The information overlay that detection draws on a frame: snapshot count, image size, version,
// status and detection performance, composed here as data and drawn by Calibrator::drawInfo.
namespace InfoOverlay {

struct Line {
    std::string text;
    cv::Point origin;   // text origin in pixels
    cv::Scalar colour;  // blue, green, red
};

struct PerformanceLabel {
    std::string name;
    cv::Scalar colour;
};

// "NOT READY", "READY", "COMPLETED", "PROGRESS", or "UNKNOWN" for any other value.
std::string statusName(int status);

// Label for a detection rate in frames per second, chosen from the rate truncated toward zero.
PerformanceLabel performanceLabel(double rate);

// The six lines in drawing order. goal is the assistant's pose count (-1 without an assistant);
// it is shown only from 6 on. seconds is the detection duration.
std::vector<Line> compose(int snapshotCount, int goal, cv::Size imageSize, int status, double seconds);

}  // namespace InfoOverlay
