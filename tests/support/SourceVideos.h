#pragma once

#include "PoseModelFiles.h"
#include "StereoRig.h"

#include <string>
#include <vector>

// Motion JPEG videos of rendered frames for the tests of the calibrator's frame sources, written
// once per program into a scratch directory.
namespace testsupport {

struct SourceVideos {
    SourceVideos();

    ScratchDirectory directory;
    std::string target;      // 640 x 480, the webcam's sheet in each of its 4 frames
    std::string blank;       // 640 x 480, 4 frames without a sheet
    std::string numbered;    // 640 x 480, frame i all of grey level numberedLevel(i), 8 frames
    std::string left;        // the stereo rig's left view of one pose, 3 frames
    std::string right;       // its right view, 3 frames
    std::string smallRight;  // the right view at 320 x 240, 3 frames
    std::string sideBySide;  // 1280 x 480: left view beside right view, 3 frames
    StereoView truth;        // the pose of the stereo videos, with its true centres
};

SourceVideos const& sourceVideos();

constexpr int NUMBERED_FRAMES = 8;
inline int numberedLevel(int frame) { return 20 + 28 * frame; }
// The frame of the numbered video whose grey level is nearest.
int numberedFrame(double level);

}  // namespace testsupport
