/*
 * Measures how far a solved stereo pair is from lining up rows. Both cameras get a rectifying
 * rotation and projection from the pair's R and T, each view's matched points go through them, and
 * the row differences are kept signed per point, with the median and worst of their sizes over all
 * views together.
 */
#include "assessment/StereoAssessment.h"

#include "FisheyeModel.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>

namespace batch::assessment {

RectifiedDisparity rectifiedDisparity(CameraModel const& left, CameraModel const& right, cv::Mat const& R,
                                      cv::Mat const& T, std::vector<std::vector<cv::Point2d>> const& leftPoints,
                                      std::vector<std::vector<cv::Point2d>> const& rightPoints) {
    RectifiedDisparity disparity;
    cv::Mat R1, R2, P1, P2, Q;
    if (left.fisheye && right.fisheye)
        cv::fisheye::stereoRectify(left.K, left.dist, right.K, right.dist, left.size, R, T, R1, R2, P1, P2, Q,
                                   cv::fisheye::CALIB_ZERO_DISPARITY, left.size, 0.0, 1.0);
    else
        cv::stereoRectify(left.K, left.dist, right.K, right.dist, left.size, R, T, R1, R2, P1, P2, Q,
                          cv::CALIB_ZERO_DISPARITY, 0);
    std::vector<double> sizes;
    for (size_t v = 0; v < leftPoints.size() && v < rightPoints.size(); ++v) {
        // Points are paired by index, so a view whose two lists differ in length has no usable
        // pairs and is left out.
        if (leftPoints[v].size() != rightPoints[v].size() || leftPoints[v].empty()) continue;
        std::vector<cv::Point2d> l, r;
        undistortThrough(left, leftPoints[v], l, R1, P1);
        undistortThrough(right, rightPoints[v], r, R2, P2);
        for (size_t i = 0; i < l.size(); ++i) {
            disparity.at.push_back(leftPoints[v][i]);
            disparity.verticalPx.push_back(r[i].y - l[i].y);
            sizes.push_back(std::abs(r[i].y - l[i].y));
        }
    }
    // With no pairs the result keeps its zeros, so an empty `at` is what tells it from a perfect
    // pair.
    if (sizes.empty()) return disparity;
    disparity.worstPx = *std::max_element(sizes.begin(), sizes.end());
    disparity.medianPx = medianOf(sizes);
    return disparity;
}

}  // namespace batch::assessment
