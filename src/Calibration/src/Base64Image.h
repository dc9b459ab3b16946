#pragma once

#include <opencv2/core.hpp>

#include <string>

// The image a Base64 text holds (JPEG, or any format the codecs read), or an empty matrix when
// the text holds no image the codecs decode. A JPEG cut short (no end-of-image marker after its
// scan), or whose frame header declares more than MAX_PIXELS pixels, is refused before it is
// decoded: the decoder would fill the missing rows with grey, and a few bytes could make it fill
// gigabytes.
namespace Base64Image {

constexpr long long MAX_PIXELS = 8192LL * 8192LL;

cv::Mat decode(std::string const& text);

}  // namespace Base64Image
