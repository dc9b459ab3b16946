/*
 * Models two cameras with a fixed transform between them and renders one sheet pose through both.
 * Poses are given in the left camera, and rightPose converts them for the visibility checks and
 * for rendering, so both images agree with rotation_ and translation_. sharedPoses filters random
 * poses down to those both cameras see whole, and addStereoSnapshots passes the rendered views to
 * a calibrator.
 */
#include "StereoRig.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>

namespace testsupport {
namespace {

constexpr double kDegree = CV_PI / 180;

cv::Matx33d rotationFrom(cv::Vec3d const& rvec) {
    cv::Matx33d R;
    cv::Rodrigues(rvec, R);
    return R;
}

// The sheet's corners, white border included, lie inside the frame and in front of the camera.
bool sheetInside(TargetRenderer const& renderer, Pose const& pose) {
    SheetLayout const& layout = renderer.layout();
    cv::Size const& p = layout.patternSize;
    double const left = -layout.margin * layout.hdist, top = left;
    // Odd rows are shifted by one unit, which widens a grid of more than one row: 4 columns reach
    // 2 * 3 + 1 = 7 units before the margin is added.
    double const right = (2 * (p.width - 1) + (p.height > 1 ? 1 : 0) + layout.margin) * layout.hdist;
    double const bottom = (p.height - 1 + layout.margin) * layout.hdist;
    const std::vector<cv::Point3d> corners{{left, top, 0}, {right, top, 0}, {right, bottom, 0}, {left, bottom, 0}};
    const cv::Matx33d R = rotationFrom(pose.rvec);
    for (cv::Point3d const& corner : corners) {
        // Depth is tested before projecting, because a point behind the camera can still project
        // to a pixel inside the frame.
        if ((R * cv::Vec3d(corner) + pose.tvec)[2] <= 0) return false;
    }
    std::vector<cv::Point2d> image;
    Camera const& camera = renderer.camera();
    cv::projectPoints(corners, pose.rvec, pose.tvec, camera.K, camera.distCoeffs, image);
    // contains leaves out the right and bottom edges, so for 640 x 480 a corner needs x from 0 to
    // below 639 and y from 0 to below 479.
    const cv::Rect2d frame(0, 0, camera.imageSize.width - 1, camera.imageSize.height - 1);
    return std::all_of(image.begin(), image.end(), [&](cv::Point2d const& q) { return frame.contains(q); });
}

}  // namespace

Camera slightlyDifferentWebcam() {
    Camera camera;
    camera.imageSize = {640, 480};
    camera.K = cv::Matx33d(610, 0, 326.5, 0, 610, 236.0, 0, 0, 1);
    camera.distCoeffs = (cv::Mat_<double>(1, 5) << -0.10, 0.035, -0.0004, 0.0006, 0);
    return camera;
}

// A positive turn about y points the right camera's axis back towards the left camera's field of
// view, so both see more of the same sheet positions.
StereoRig::StereoRig()
    : left_(typicalWebcam()),
      right_(slightlyDifferentWebcam()),
      rotation_(rotationFrom(cv::Vec3d(0.5, 3.0, -0.8) * kDegree)) {
    const cv::Vec3d rightCentreInLeft(0.12, 0.0, 0.0);
    // From x_right = R * (x_left - C) follows t = -R * C, which sends the right camera's centre C
    // to the origin. A rotation keeps lengths, so the baseline stays 0.12.
    translation_ = -(rotation_ * rightCentreInLeft);
}

Pose StereoRig::rightPose(Pose const& leftPose) const {
    // The sheet's rotation into the left camera applies first, so it stands on the right; swapping
    // the factors would give another pose.
    const cv::Matx33d sheetToRight = rotation_ * rotationFrom(leftPose.rvec);
    Pose pose;
    cv::Rodrigues(sheetToRight, pose.rvec);
    pose.tvec = rotation_ * leftPose.tvec + translation_;
    return pose;
}

bool StereoRig::sheetInsideBoth(Pose const& leftPose) const {
    const Pose inRight = rightPose(leftPose);
    // gridInside also rejects a sheet seen from behind, which sheetInside does not test;
    // sheetInside adds the white border around the circles.
    return left_.gridInside(leftPose) && right_.gridInside(inRight) && sheetInside(left_, leftPose) &&
           sheetInside(right_, inRight);
}

std::vector<Pose> StereoRig::sharedPoses(size_t count, unsigned seed) const {
    std::vector<Pose> poses;
    // Each round draws count candidates with the next seed until enough fit. With count 3 and seed
    // 7, one fit in the first round leads to three more candidates from seed 8. Runs with
    // neighbouring seeds can therefore share poses.
    for (unsigned round = 0; poses.size() < count; ++round) {
        for (Pose const& pose : randomPoses(left_.camera(), left_.layout(), count, seed + round)) {
            if (poses.size() < count && sheetInsideBoth(pose)) poses.push_back(pose);
        }
    }
    return poses;
}

StereoView StereoRig::render(Pose const& leftPose) const {
    return {left_.render(leftPose), right_.render(rightPose(leftPose))};
}

int addStereoSnapshots(Calibrator& calibrator, std::vector<StereoView> const& views) {
    int added = 0;
    for (StereoView const& view : views) {
        // Copying a Mat shares its pixels even from a const view, so clones keep the caller's
        // images unchanged whatever detection does to its input.
        cv::Mat left = view.left.image.clone(), right = view.right.image.clone();
        std::vector<cv::Point2d> centresLeft, centresRight;
        // AddStereoPoints takes no arguments and relies on the detection just made, so it runs
        // only when that succeeded.
        if (calibrator.DetectStereoPoints(left, right, centresLeft, centresRight, false) &&
            calibrator.AddStereoPoints()) {
            ++added;
        }
    }
    return added;
}

}  // namespace testsupport
