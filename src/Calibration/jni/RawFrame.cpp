#include "RawFrame.h"

#include "Log.h"

#include <opencv2/imgproc.hpp>

#include <array>

namespace RawFrame {

namespace {

struct Layout {
    char const* format;
    int conversion;  // OpenCV colour conversion code to BGR
    bool yuv;        // 4:2:0 planes in (3 * height / 2) rows of one channel; else packed RGB
};

const std::array<Layout, 5> LAYOUTS{{
    {"I420", cv::COLOR_YUV2BGR_I420, true},
    {"YV12", cv::COLOR_YUV2BGR_YV12, true},
    {"NV12", cv::COLOR_YUV2BGR_NV12, true},
    {"NV21", cv::COLOR_YUV2BGR_NV21, true},
    {"8BPS", cv::COLOR_RGB2BGR, false},
}};

Layout const* layoutOf(std::string const& format) {
    for (Layout const& layout : LAYOUTS)
        if (format == layout.format) return &layout;
    return nullptr;
}

// The row step of a YUV buffer: width when the rows are packed, derived from the length when they
// are padded; 0 when the buffer is too short. Sizes in 64 bits, so no product overflows.
long long yuvRowStep(long long length, long long width, long long height) {
    long long const expected = ((3 * height) / 2) * width;
    if (length == expected) return width;
    if (length < expected) return 0;
    return ((2 * length) / 3) / height;
}

// The row step of a buffer of `layout`, 0 when the buffer cannot hold the frame. Unknown formats
// are not measured: they are refused after the trace line.
long long rowStepOf(Layout const* layout, long long length, long long width, long long height) {
    if (layout == nullptr) return width;
    if (!layout->yuv) return length / height >= width * 3 ? width * 3 : 0;  // width * 3 * height may not fit
    if (width % 2 != 0 || height % 2 != 0) return 0;                        // chroma at half width and half height
    return yuvRowStep(length, width, height);
}

}  // namespace

cv::Mat toBGR(unsigned char const* bytes, int length, int width, int height, std::string const& format) {
    Layout const* layout = layoutOf(format);
    long long const rowStep =
        bytes == nullptr || length < 0 || width <= 0 || height <= 0 ? 0 : rowStepOf(layout, length, width, height);
    if (rowStep == 0) {
        Log::error("ERROR: Frame buffer has a wrong format. Cannot decode incoming frame.");
        return {};
    }

    Log::trace("New frame received from JNI. Size: [ %d x %d ], format: %s, buffer size: %d", width, height,
               format.c_str(), length);
    if (layout == nullptr) {
        Log::error("ERROR: Non valid image format.");
        return {};
    }

    unsigned char* pixels = const_cast<unsigned char*>(bytes);  // only read: the conversion writes a new matrix
    int const rows = layout->yuv ? static_cast<int>((3LL * height) / 2) : height;
    const cv::Mat raw(rows, width, layout->yuv ? CV_8UC1 : CV_8UC3, pixels, static_cast<size_t>(rowStep));
    cv::Mat bgr;
    cv::cvtColor(raw, bgr, layout->conversion);
    return bgr;
}

}  // namespace RawFrame
