#pragma once

#include "TargetRenderer.h"

// How a source frame maps into the 640 x 480 working frame of the detector, which scales the
// frame (nearest neighbour) to cover the working size and cuts the excess off equally on both sides.
namespace testsupport {

inline const cv::Size WORKING_SIZE(640, 480);

// Where a position of the source frame shows in the working frame.
cv::Point2d toWorkingFrame(cv::Point2d source, cv::Size sourceSize);

// The camera as seen through the working frame: focal lengths scaled, principal point mapped.
cv::Matx33d toWorkingCamera(Camera const& camera);

// The part of a camera's view that survives the crop to the working frame's aspect ratio: the
// same camera with its principal point moved into the cropped frame.
Camera workingView(Camera const& camera);

// Varied poses whose grid stays inside the working frame after the crop.
std::vector<Pose> posesInWorkingFrame(TargetRenderer const& renderer);

}  // namespace testsupport
