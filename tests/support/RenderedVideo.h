#pragma once

#include "StereoRig.h"
#include "TargetRenderer.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <string>
#include <vector>

// Video files made of rendered frames, for the tests that run the command-line tool on a video.
namespace testsupport {

// Writes the frames (all of one size, BGR) as Motion JPEG in an .avi file. Throws
// std::runtime_error when the file cannot be written.
void writeVideo(const std::string& path, const std::vector<cv::Mat>& frames, double fps = 25);

// A video that plays the video file `video` (of `frames` frames) over and over, so that it lasts
// at least `minimum` for a player that shows each frame at least `perFrame`: an FFmpeg concat
// list (.ffconcat), written beside the file and naming it, which a capture opens as one video.
// Returns the list's path. Throws std::runtime_error when it cannot be written.
std::string repeatedVideo(const std::string& video, size_t frames, std::chrono::milliseconds perFrame,
                          std::chrono::seconds minimum);

// The renderer's frames of the poses, in order.
std::vector<cv::Mat> renderFrames(const TargetRenderer& renderer, const std::vector<Pose>& poses);

// The rig's left and right frames of the poses (sheet poses in the left camera).
struct StereoFrames {
    std::vector<cv::Mat> left;
    std::vector<cv::Mat> right;
};
StereoFrames renderStereoFrames(const StereoRig& rig, const std::vector<Pose>& poses);

// Each left frame with the right frame of the same index beside it, as one frame twice as wide.
std::vector<cv::Mat> sideBySide(const StereoFrames& frames);
// Each left frame with the right frame of the same index below it, as one frame twice as high.
std::vector<cv::Mat> aboveEachOther(const StereoFrames& frames);

}  // namespace testsupport
