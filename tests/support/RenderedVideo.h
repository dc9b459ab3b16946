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
void writeVideo(std::string const& path, std::vector<cv::Mat> const& frames, double fps = 25);

// A video that plays the video file `video` (of `frames` frames) over and over, so that it lasts
// at least `minimum` for a player that shows each frame at least `perFrame`: an FFmpeg concat
// list (.ffconcat), written beside the file and naming it, which a capture opens as one video.
// Returns the list's path. Throws std::runtime_error when it cannot be written.
std::string repeatedVideo(std::string const& video, size_t frames, std::chrono::milliseconds perFrame,
                          std::chrono::seconds minimum);

// The renderer's frames of the poses, in order.
std::vector<cv::Mat> renderFrames(TargetRenderer const& renderer, std::vector<Pose> const& poses);

// The rig's left and right frames of the poses (sheet poses in the left camera).
struct StereoFrames {
    std::vector<cv::Mat> left;
    std::vector<cv::Mat> right;
};
StereoFrames renderStereoFrames(StereoRig const& rig, std::vector<Pose> const& poses);

// Each left frame with the right frame of the same index beside it, as one frame twice as wide.
std::vector<cv::Mat> sideBySide(StereoFrames const& frames);
// Each left frame with the right frame of the same index below it, as one frame twice as high.
std::vector<cv::Mat> aboveEachOther(StereoFrames const& frames);

}  // namespace testsupport
