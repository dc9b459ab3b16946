#pragma once

#include <opencv2/core.hpp>

#include <string>

// The JPEG image a Base64 text holds, as the push paths take it, or an empty matrix. The image
// decoder allocates the whole frame its header names before it reads any pixel, and fills the
// rows of a cut-short JPEG with grey; so the markers are read first, and only JPEG bytes with a
// frame header of at most MAX_PIXELS pixels and an end-of-image marker after their scan reach it.
namespace Base64Image {

// The most pixels a pushed frame may have: an 8K UHD frame.
constexpr long long MAX_PIXELS = 7680LL * 4320LL;

cv::Mat decode(std::string const& text);

}  // namespace Base64Image
