#pragma once

#include "TargetRenderer.h"

#include <opencv2/core.hpp>

#include <vector>

// Rendered videos of the 640 x 480 webcam for the live-detection tests and benchmarks: a sheet held
// in a hand that wanders over the image, nearer and farther, tilting and turning a little, with a
// small shake from frame to frame; now and then it is carried partly out of the frame, where the grid
// is lost.
namespace testsupport {

struct HandHeldMotion {
    double reach = 0.36;    // of the image width, and 0.9 of it of the height: the grid centre's swing
    double nearest = 0.6;   // metres
    double farthest = 1.0;  // metres
    double shake = 2.0;     // pixels of random offset a frame
};

// `count` poses of one such motion; the same seed gives the same poses.
std::vector<Pose> handHeldPoses(Camera const& camera, SheetLayout const& layout, size_t count, unsigned seed,
                                HandHeldMotion const& motion = {});

// The webcam renderer's frames of those poses (supersampled twice), with the options' blur and noise.
std::vector<cv::Mat> handHeldVideo(size_t count, unsigned seed, HandHeldMotion const& motion = {},
                                   RenderOptions options = {});

// Clutter a user's desk brings: dark discs, bars and strokes of random size, drawn at random over the
// frame (the same seed, the same clutter).
void addClutter(cv::Mat& frame, unsigned seed, int items = 12);

}  // namespace testsupport
