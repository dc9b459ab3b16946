#include "JpegFrame.h"

#include "base64.h"

#include <opencv2/imgcodecs.hpp>

namespace JpegFrame {

namespace {

// Markers that carry no length: the restart markers and TEM.
bool standsAlone(unsigned char marker) { return (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01; }

// Start-of-frame markers: C0 to CF but for DHT (C4), JPG (C8) and DAC (CC).
bool startsFrame(unsigned char marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

unsigned twoBytes(const std::vector<unsigned char>& bytes, size_t at) { return (bytes[at] << 8) | bytes[at + 1]; }

}  // namespace

// Walks the segments from the start of image as the decoder does: bytes between segments and fill
// bytes before a marker are skipped; the scan or the end of image before a frame header ends it.
std::optional<cv::Size> frameSize(const std::vector<unsigned char>& bytes) {
    if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
    size_t at = 2;
    while (at + 1 < bytes.size()) {
        if (bytes[at] != 0xFF || bytes[at + 1] == 0xFF) {
            ++at;
            continue;
        }
        const unsigned char marker = bytes[at + 1];
        if (standsAlone(marker)) {
            at += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9 || at + 3 >= bytes.size()) return std::nullopt;
        const unsigned length = twoBytes(bytes, at + 2);
        if (startsFrame(marker)) {
            if (at + 8 >= bytes.size()) return std::nullopt;
            return cv::Size(static_cast<int>(twoBytes(bytes, at + 7)), static_cast<int>(twoBytes(bytes, at + 5)));
        }
        at += 2 + length;
    }
    return std::nullopt;
}

cv::Mat decodeBase64(const std::string& text) {
    const std::vector<unsigned char> bytes = base64_decode(text);
    const std::optional<cv::Size> size = frameSize(bytes);
    if (!size || static_cast<long long>(size->width) * size->height > MAX_PIXELS) return cv::Mat();
    try {
        return cv::imdecode(bytes, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return cv::Mat();  // a decoder that refuses the bytes: not an image either
    }
}

}  // namespace JpegFrame
