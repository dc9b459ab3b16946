#pragma once

#include "ViewGeometry.h"

#include <opencv2/core.hpp>

#include <vector>

// What the rest of the tool does with a camera, for either kind of lens: the pinhole models
// through cv::projectPoints and friends, the equidistant fisheye model through cv::fisheye.
namespace batch {

// Sheet points to pixels through the camera and the sheet's pose.
void projectThrough(CameraModel const& camera, std::vector<cv::Point3d> const& object, cv::Vec3d const& rvec,
                    cv::Vec3d const& tvec, std::vector<cv::Point2d>& image);

// Pixels to the ideal image: rotated by R (empty: none) and projected by P (empty: normalised
// coordinates).
void undistortThrough(CameraModel const& camera, std::vector<cv::Point2d> const& image, std::vector<cv::Point2d>& ideal,
                      cv::Mat const& R, cv::Mat const& P);

// The maps of cv::remap from the ideal image of R and P (3 x 3 or 3 x 4) to the frame, CV_32FC1.
void undistortMaps(CameraModel const& camera, cv::Mat const& R, cv::Mat const& P, cv::Size size, cv::Mat& mapX,
                   cv::Mat& mapY);

// The camera matrix of an undistorted picture of the frame: the camera's own for a pinhole
// model; for fisheye the one cv::fisheye chooses for `balance` (0: only pixels the lens saw, 1:
// the whole frame).
cv::Mat undistortedCameraMatrix(CameraModel const& camera, double balance);

}  // namespace batch
