#pragma once

#include "TargetRenderer.h"

#include <string>
#include <vector>

// The default pose model of guided capture: the views an operator is led through with the typical
// 640 x 480 webcam and the default sheet, and the recording that turns them into a pose-model file.
namespace testsupport {

// Where a view puts the grid, in the terms of poseAt: the grid centre at (x, y) as fractions of the
// frame, the share of the frame height the grid spans when square to the camera, and the turns
// in degrees.
struct PosePlacement {
    double x, y, heightShare;
    double yaw, pitch, roll;
};

// The model's views in order: centre, near and far, the four corners, tilted left, right, up and
// down, and a combined tilt. Each keeps the whole grid inside the frame; together they cover it.
std::vector<PosePlacement> const& defaultModelPlacements();

// The pose of a placement for a camera and sheet.
Pose poseOf(Camera const& camera, SheetLayout const& layout, PosePlacement const& placement);

// The default model's poses for typicalWebcam() and the default SheetLayout.
std::vector<Pose> defaultModelPoses();

// Records a pose model through a real single-camera calibrator: renders every pose, detects the
// target and adds it while the calibrator records, then writes the model to `path`. The calibrator
// writes its recording into the working directory, so this changes into a temporary directory
// for the duration (not safe while other threads depend on the working directory). True when
// every pose was detected and the file was written; otherwise `path` is left as it was.
bool recordPoseModel(TargetRenderer const& renderer, std::vector<Pose> const& poses, std::string const& path);

}  // namespace testsupport
