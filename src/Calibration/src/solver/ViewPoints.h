#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace solver {

// One view's points in the double precision the solve works in: object points as n x 1
// three-channel, image points as n x 1 two-channel matrices.
struct ViewPoints {
    cv::Mat object;
    cv::Mat image;
    int count() const { return object.rows; }
};

// The calibration input's common checks, with the dense solver's messages: at least one view,
// the same number of views and of points in each view of every list, no empty view (an empty
// view of the second list fails the point count comparison, as in the dense solver).
void checkViewLists(std::vector<std::vector<cv::Point3f>> const& objectPoints,
                    std::vector<std::vector<cv::Point2f>> const& imagePoints,
                    std::vector<std::vector<cv::Point2f>> const* secondImagePoints);

// The points of every view, converted to double.
std::vector<ViewPoints> toViewPoints(std::vector<std::vector<cv::Point3f>> const& objectPoints,
                                     std::vector<std::vector<cv::Point2f>> const& imagePoints);

}  // namespace solver
