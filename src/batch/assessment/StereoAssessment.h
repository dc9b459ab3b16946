#pragma once

#include "ViewGeometry.h"
#include "assessment/PixelGrid.h"

#include <opencv2/core.hpp>

#include <vector>

namespace batch::assessment {

// How well a solved pair lines up: the vertical disparity of every matched circle centre after
// both images are rectified with the pair's solution (zero for a perfect pair), at the centre's
// place in the left image.
struct RectifiedDisparity {
    std::vector<cv::Point2d> at;       // left image pixels
    std::vector<double> verticalPx;    // right minus left row after rectification, signed
    double medianPx = 0, worstPx = 0;  // of its size
};

// `R`, `T` take left camera coordinates to right ones; the centres come in matched lists, one pair
// of lists a view.
RectifiedDisparity rectifiedDisparity(CameraModel const& left, CameraModel const& right, cv::Mat const& R,
                                      cv::Mat const& T, std::vector<std::vector<cv::Point2d>> const& leftPoints,
                                      std::vector<std::vector<cv::Point2d>> const& rightPoints);

}  // namespace batch::assessment
