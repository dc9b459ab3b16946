#pragma once

#include "TargetRenderer.h"

// Ready-made frames of the typical 640 x 480 webcam, shared by the tests and benchmarks.
namespace testsupport {

// The webcam's renderer, built once per program so that its ray map is computed once.
TargetRenderer const& webcamRenderer();

// Webcam frame of varied pose `poseIndex`, with the whole grid inside.
cv::Mat webcamFrame(size_t poseIndex);

// A plain grey 640 x 480 frame without a target.
cv::Mat blankWebcamFrame();

}  // namespace testsupport
