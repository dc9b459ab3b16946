#pragma once

#include <opencv2/core.hpp>

// A dark round blob of a frame: where its centre is and how large it is, in pixels. Single
// precision, as OpenCV's key points are.
struct Blob {
    cv::Point2f centre;
    float diameter = 0;
};
