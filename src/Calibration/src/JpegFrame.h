#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

// Base64 JPEG text as the push paths take it. The image decoder allocates the whole frame its
// header names before it reads any pixel, so a few hundred bytes of text could claim gigabytes:
// the size is read from the JPEG's frame header first, and only JPEG bytes reach the decoder.
namespace JpegFrame {

// The most pixels a pushed frame may have: an 8K UHD frame.
constexpr long long MAX_PIXELS = 7680LL * 4320LL;

// The width and height of the JPEG's frame header (start of frame); nothing when the bytes do not
// start as a JPEG or end before a frame header.
std::optional<cv::Size> frameSize(const std::vector<unsigned char>& bytes);

// The BGR image the text holds; an empty matrix when it decodes to no JPEG, to a JPEG of more than
// MAX_PIXELS, or to bytes the decoder refuses.
cv::Mat decodeBase64(const std::string& text);

}  // namespace JpegFrame
