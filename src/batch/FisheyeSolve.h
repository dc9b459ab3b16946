#pragma once

#include "ViewGeometry.h"

#include <opencv2/core.hpp>

#include <functional>
#include <string>
#include <vector>

// Solves with the equidistant fisheye model (cv::fisheye), and its result file.
namespace batch {

struct FisheyeSolution {
    CameraModel camera;        // fisheye, K 3 x 3 and dist 1 x 4, CV_64F
    double rms = 0;            // of the views used
    std::vector<size_t> used;  // indices of the views solved from, ascending
};

// One camera from the centres of its views: extrinsics recomputed each step, no skew, the
// conditioning checked. A view that makes the solve ill-conditioned is dropped, `dropped` called
// with its index, and the solve run again without it. Throws std::runtime_error with OpenCV's
// message when the solve fails otherwise, or when fewer than `minimum` views are left.
FisheyeSolution solveFisheye(std::vector<std::vector<cv::Point2d>> const& points,
                             std::vector<cv::Point3d> const& object, cv::Size size, size_t minimum,
                             std::function<void(size_t)> const& dropped);

// The pose of a pair from the matched centres, both cameras' intrinsics fixed. Throws
// std::runtime_error with OpenCV's message when it fails.
double solveFisheyePair(std::vector<std::vector<cv::Point2d>> const& left,
                        std::vector<std::vector<cv::Point2d>> const& right, std::vector<cv::Point3d> const& object,
                        CameraModel const& leftCamera, CameraModel const& rightCamera, cv::Mat& R, cv::Mat& T);

// The result file of a fisheye camera or pair: the document the library writes (sensor, error,
// imgWidth, imgHeight, cameraMatrix, distCoefs; a pair also cameraMatrix2, distCoefs2, R, T) with
// the four coefficients in distCoefs and "model": "fisheye". False when it cannot be written.
bool saveFisheyeResult(std::string const& path, CameraModel const& left, double rms, CameraModel const* right = nullptr,
                       cv::Mat const& R = cv::Mat(), cv::Mat const& T = cv::Mat());

// The "model" member of result files that name theirs.
constexpr char const* FISHEYE_MODEL_NAME = "fisheye";

}  // namespace batch
