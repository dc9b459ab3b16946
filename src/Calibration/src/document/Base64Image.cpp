#include "Base64Image.h"

#include "base64.h"

#include <opencv2/imgcodecs.hpp>

#include <optional>
#include <vector>

namespace Base64Image {

namespace {

// Markers that carry no length: the restart markers and TEM.
bool standsAlone(unsigned char marker) { return (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01; }

// Start-of-frame markers: C0 to CF but for DHT (C4), JPG (C8) and DAC (CC).
bool startsFrame(unsigned char marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

unsigned twoBytes(std::vector<unsigned char> const& bytes, size_t at) { return (bytes[at] << 8) | bytes[at + 1]; }

// What the markers of JPEG bytes tell before any pixel is decoded: the size the first frame header
// declares, and whether an end-of-image marker follows the first scan.
struct JpegMarkers {
    std::optional<cv::Size> frame;
    bool ends = false;
};

// Walks the segments from the start of image as the decoder does: bytes between segments and fill
// bytes before a marker are skipped. In the entropy-coded data a 0xFF byte is always followed by 0
// or a restart marker, so 0xFF 0xD9 there is the end.
JpegMarkers jpegMarkers(std::vector<unsigned char> const& bytes) {
    JpegMarkers found;
    if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return found;
    size_t at = 2;
    while (at + 1 < bytes.size()) {
        if (bytes[at] != 0xFF || bytes[at + 1] == 0xFF) {
            ++at;
            continue;
        }
        unsigned char const marker = bytes[at + 1];
        if (standsAlone(marker)) {
            at += 2;
            continue;
        }
        if (marker == 0xD9 || at + 3 >= bytes.size()) break;
        if (marker == 0xDA) {
            for (size_t end = at + 2; end + 1 < bytes.size() && !found.ends; ++end) {
                found.ends = bytes[end] == 0xFF && bytes[end + 1] == 0xD9;
            }
            break;
        }
        if (startsFrame(marker) && !found.frame) {
            if (at + 8 >= bytes.size()) break;
            found.frame =
                cv::Size(static_cast<int>(twoBytes(bytes, at + 7)), static_cast<int>(twoBytes(bytes, at + 5)));
        }
        at += 2 + twoBytes(bytes, at + 2);
    }
    return found;
}

bool decodable(std::vector<unsigned char> const& bytes) {
    const JpegMarkers markers = jpegMarkers(bytes);
    return markers.frame && markers.ends &&
           static_cast<long long>(markers.frame->width) * markers.frame->height <= MAX_PIXELS;
}

}  // namespace

cv::Mat decode(std::string const& text) {
    const std::vector<unsigned char> bytes = base64_decode(text);
    if (!decodable(bytes)) return cv::Mat();
    try {
        return cv::imdecode(bytes, cv::IMREAD_COLOR);
    } catch (cv::Exception const&) {
        return cv::Mat();  // a decoder that refuses the bytes: not an image either
    }
}

}  // namespace Base64Image
