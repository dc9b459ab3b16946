#pragma once

#include "BatchOptions.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace batch {

// One frame of one input: a video frame by its number, or an image file by its name.
struct InputFrame {
    cv::Mat image;      // empty when the file could not be read
    std::string label;  // "frame 12" or the file name
};

// The frames of one input in order. A video file can be read a second time from its start, which
// the tool uses to fetch the frames it kept after choosing them from the whole sequence.
class FrameInput {
public:
    // Opens the input; on failure `problem` says why and the input gives no frames.
    FrameInput(Input const& input, std::string& problem);

    bool next(InputFrame& frame);
    std::optional<long> total() const;  // frames in the input, when known
    bool rewind();                      // back to the first frame; false when that is not possible
    long skipRest();                    // reads to the end without decoding what it can skip; the frames left
    // What the capture back ends wrote to standard error while the video was last opened.
    std::string const& backendLines() const { return backendLines_; }

private:
    bool openVideo(std::string& problem);
    bool openCapture();  // the capture back ends' own lines, kept in backendLines_

    Input input_;
    cv::VideoCapture capture_;
    std::vector<std::string> files_;  // image files, in name order
    long position_ = 0;
    std::string backendLines_;
};

// The left and right halves of a frame (regions of it, not copies).
cv::Mat halfOf(cv::Mat const& frame, Split split, bool right);

}  // namespace batch
