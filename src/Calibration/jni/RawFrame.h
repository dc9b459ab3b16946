#pragma once

#include <opencv2/core.hpp>

#include <string>

// Raw camera buffers as the Java side hands them over, turned into BGR matrices.
//
// Formats, by their exact text: "I420", "YV12", "NV12", "NV21" (YUV 4:2:0: a full Y plane, then
// chroma at half width and half height), and "8BPS" (packed R, G, B bytes, rows of width * 3).
// A YUV buffer longer than its packed size has padded rows; the row step is then derived from the
// length. A buffer too short for its format, a size that is not positive, an odd size where the
// layout halves it, or an unknown format text is reported on the log at error level and gives an
// empty matrix; nothing past the buffer's length is ever read.
namespace RawFrame {

// Decodes `length` bytes at `bytes` into a new width x height BGR matrix of its own; logs the
// trace line of every accepted buffer. An empty matrix when the buffer is rejected.
cv::Mat toBGR(unsigned char const* bytes, int length, int width, int height, std::string const& format);

}  // namespace RawFrame
