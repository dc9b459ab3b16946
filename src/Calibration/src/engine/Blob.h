#pragma once

#include <opencv2/core.hpp>

// A dark round blob of a frame: where its centre is and how large it is, in pixels.
struct Blob {
    cv::Point2d centre;
    double diameter = 0;
};
