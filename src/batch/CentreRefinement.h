#pragma once

#include "ViewGeometry.h"

#include <opencv2/core.hpp>

#include <vector>

// Circle centres without the perspective bias: the centroid of an imaged circle is not the image
// of the circle's centre, and the gap grows with tilt and distortion. Each circle is looked at on
// a fronto-parallel, undistorted patch of the sheet (resampled from the frame through the camera
// and the view's pose), where the centroid is the centre, and the centre is mapped back through
// the model.
namespace batch {

// Refined centres of one view, in the detector's order; `object` are the circle centres on the
// sheet (metres), `fit` the view's pose under `camera`. A circle that the frame cuts keeps its
// detected centre; one whose patch of paper alone is cut is refined.
std::vector<cv::Point2d> refineCentres(cv::Mat const& frame, std::vector<cv::Point2d> const& detected,
                                       std::vector<cv::Point3d> const& object, ViewFit const& fit,
                                       CameraModel const& camera, double hdist);

// The radius (metres) of each circle of the view that the frame holds whole, measured on the
// fronto-parallel sheet: the ink's area, from the grey level between the paper's and the ink's,
// over pi.
std::vector<double> inkRadii(cv::Mat const& frame, std::vector<cv::Point3d> const& object, ViewFit const& fit,
                             CameraModel const& camera, double hdist);

// The detected centres less the offset by which the centroid of each imaged disc of `radius`
// (metres) lies from the image of its centre, under the view's pose and the camera (perspective
// and distortion): computed, not measured, so the frame's noise does not enter.
std::vector<cv::Point2d> correctedCentres(std::vector<cv::Point2d> const& detected,
                                          std::vector<cv::Point3d> const& object, ViewFit const& fit,
                                          CameraModel const& camera, double radius);

}  // namespace batch
