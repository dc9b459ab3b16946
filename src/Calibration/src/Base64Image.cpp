#include "Base64Image.h"

#include "base64.h"

#include <opencv2/imgcodecs.hpp>

#include <vector>

namespace Base64Image {

namespace {

bool isFrameHeader(unsigned char marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// What the markers of JPEG bytes tell before any pixel is decoded: the pixel count the first frame
// header declares (-1 when none comes before the first scan), and whether an end-of-image marker
// follows that scan. In the entropy-coded data a 0xFF byte is always followed by 0 or a restart
// marker, so 0xFF 0xD9 there is the end.
struct JpegMarkers {
    long long declaredPixels = -1;
    bool ends = false;
};

JpegMarkers jpegMarkers(std::vector<unsigned char> const& bytes) {
    JpegMarkers found;
    size_t at = 2;
    while (at + 1 < bytes.size() && bytes[at] == 0xFF) {
        const unsigned char marker = bytes[at + 1];
        at += 2;
        if (marker == 0xFF) {  // a fill byte before the marker
            --at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // markers without a length
        if (marker == 0xD9 || at + 1 >= bytes.size()) break;
        if (marker == 0xDA) {
            for (size_t end = at; end + 1 < bytes.size(); ++end) {
                if (bytes[end] == 0xFF && bytes[end + 1] == 0xD9) found.ends = true;
            }
            break;
        }
        if (isFrameHeader(marker) && found.declaredPixels < 0 && at + 6 < bytes.size()) {
            const long long height = (bytes[at + 3] << 8) | bytes[at + 4];
            const long long width = (bytes[at + 5] << 8) | bytes[at + 6];
            found.declaredPixels = width * height;
        }
        at += (static_cast<size_t>(bytes[at]) << 8) | bytes[at + 1];
    }
    return found;
}

// JPEG bytes cut short, or declaring a frame beyond MAX_PIXELS, which the decoder would fill with
// grey or spend gigabytes on. Other formats are left to the decoder.
bool refusedJpeg(std::vector<unsigned char> const& bytes) {
    if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return false;
    const JpegMarkers markers = jpegMarkers(bytes);
    return !markers.ends || markers.declaredPixels > MAX_PIXELS;
}

}  // namespace

// Text that decodes to no bytes never reaches the decoder, which raises on an empty buffer
// instead of answering with no image.
cv::Mat decode(std::string const& text) {
    const std::vector<unsigned char> bytes = base64_decode(text);
    if (bytes.empty() || refusedJpeg(bytes)) return cv::Mat();
    try {
        return cv::imdecode(bytes, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return cv::Mat();  // a codec that refuses the bytes: not an image either
    }
}

}  // namespace Base64Image
