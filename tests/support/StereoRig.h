#pragma once

#include "Calibrator.h"
#include "TargetRenderer.h"

#include <vector>

// Two rendered cameras looking at the same sheet, with a known pose of the right camera relative to
// the left, so stereo tests know the right answer.
namespace testsupport {

// 640 x 480, fx = fy = 610, principal point and distortion a little off the typical webcam's.
Camera slightlyDifferentWebcam();

struct StereoView {
    RenderedView left;
    RenderedView right;
};

class StereoRig {
public:
    // Set-up: left the typical webcam, right the slightly different one, its centre 0.12 m along the
    // left camera's x axis, turned by about 3 degrees (mostly towards the left camera's view).
    StereoRig();
    TargetRenderer const& left() const { return left_; }
    TargetRenderer const& right() const { return right_; }

    // Left camera to right camera as the stereo solve gives it: x_right = rotation * x_left + translation.
    cv::Matx33d const& rotation() const { return rotation_; }
    cv::Vec3d const& translation() const { return translation_; }
    double baseline() const { return cv::norm(translation_); }

    // Geometry: the right camera's sheet pose for a sheet pose in the left camera.
    Pose rightPose(Pose const& leftPose) const;
    // True when the whole sheet, white border included, is inside both views, the printed side
    // towards both cameras: a sheet cut by a frame edge can hide circles from the detector.
    bool sheetInsideBoth(Pose const& leftPose) const;
    // `count` random sheet poses in the left camera (see randomPoses) whose sheet is fully inside
    // both views. The same seed gives the same poses.
    std::vector<Pose> sharedPoses(size_t count, unsigned seed) const;

    // Rendering: the sheet at a pose in the left camera, seen by both cameras.
    StereoView render(Pose const& leftPose) const;

private:
    TargetRenderer left_;
    TargetRenderer right_;
    cv::Matx33d rotation_;
    cv::Vec3d translation_;
};

// Detects the target in each pair of views with DetectStereoPoints and adds the detection with
// AddStereoPoints(), as an operator would; returns how many snapshots were added.
int addStereoSnapshots(Calibrator& calibrator, std::vector<StereoView> const& views);

}  // namespace testsupport
