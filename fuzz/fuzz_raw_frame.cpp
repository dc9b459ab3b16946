// The bridge's check and conversion of a raw frame (nNextFrame): the input is the width and the
// height (16-bit signed, little-endian, so zero and negative sizes come up), the format text (4
// bytes), then the frame buffer. A frame that is accepted has the size asked for.
#include "FuzzInput.h"
#include "Log.h"
#include "RawFrame.h"

namespace {

constexpr size_t HEADER = 8;

int signed16(uint8_t const* bytes) { return static_cast<int16_t>(bytes[0] | (bytes[1] << 8)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Log::LOG_LEVEL = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < HEADER) return 0;
    int const width = signed16(data);
    int const height = signed16(data + 2);
    const std::string format(reinterpret_cast<char const*>(data + 4), 4);
    // The buffer in a block of its own, so AddressSanitizer sees any read past its end.
    const std::vector<unsigned char> buffer(data + HEADER, data + size);
    const cv::Mat bgr = RawFrame::toBGR(buffer.empty() ? nullptr : buffer.data(), static_cast<int>(buffer.size()),
                                        width, height, format);
    if (!bgr.empty()) fuzzinput::require(bgr.cols == width && bgr.rows == height && bgr.type() == CV_8UC3);
    return 0;
}
