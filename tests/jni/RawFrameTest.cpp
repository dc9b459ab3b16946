// Raw camera buffers into BGR: every layout against OpenCV's own conversion of the same bytes,
// padded rows against packed ones, and the buffers that must be refused without being read.
#include "RawFrame.h"

#include "Log.h"
#include "ScopedLogLevel.h"
#include "StdoutRecorder.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;

cv::Mat picture() {
    cv::Mat bgr(HEIGHT, WIDTH, CV_8UC3);
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x)
            bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(40 + 180 * x / WIDTH, 40 + 180 * y / HEIGHT, (x * 7 + y * 3) % 256);
    return bgr;
}

// The picture in a YUV 4:2:0 layout with packed rows, as OpenCV writes I420 and YV12; the
// semi-planar ones are interleaved from I420 here (OpenCV 4.6 writes no NV12 or NV21).
std::vector<unsigned char> packedYuv(cv::Mat const& bgr, std::string const& format) {
    cv::Mat planar;
    cv::cvtColor(bgr, planar, format == "YV12" ? cv::COLOR_BGR2YUV_YV12 : cv::COLOR_BGR2YUV_I420);
    std::vector<unsigned char> bytes(planar.datastart, planar.dataend);
    if (format == "I420" || format == "YV12") return bytes;
    const size_t luma = static_cast<size_t>(WIDTH) * HEIGHT;
    const size_t quarter = luma / 4;
    std::vector<unsigned char> semi(bytes.begin(), bytes.begin() + luma);
    for (size_t i = 0; i < quarter; ++i) {
        unsigned char const u = bytes[luma + i], v = bytes[luma + quarter + i];
        semi.push_back(format == "NV12" ? u : v);
        semi.push_back(format == "NV12" ? v : u);
    }
    return semi;
}

int conversionOf(std::string const& format) {
    if (format == "I420") return cv::COLOR_YUV2BGR_I420;
    if (format == "YV12") return cv::COLOR_YUV2BGR_YV12;
    if (format == "NV12") return cv::COLOR_YUV2BGR_NV12;
    return cv::COLOR_YUV2BGR_NV21;
}

// Each row of the packed buffer followed by padding up to rowStep bytes.
std::vector<unsigned char> padded(std::vector<unsigned char> const& packed, int rowStep) {
    std::vector<unsigned char> bytes;
    for (size_t row = 0; row < packed.size() / WIDTH; ++row) {
        bytes.insert(bytes.end(), packed.begin() + row * WIDTH, packed.begin() + (row + 1) * WIDTH);
        bytes.insert(bytes.end(), rowStep - WIDTH, 0xAB);
    }
    return bytes;
}

bool identical(cv::Mat const& a, cv::Mat const& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

class YuvLayouts : public testing::TestWithParam<char const*> {};

TEST_P(YuvLayouts, PackedAndPaddedRowsGiveOpenCVsConversion) {
    const std::string format = GetParam();
    const cv::Mat bgr = picture();
    std::vector<unsigned char> packed = packedYuv(bgr, format);
    ASSERT_EQ(packed.size(), 460800u);
    cv::Mat expected;
    cv::cvtColor(cv::Mat(HEIGHT * 3 / 2, WIDTH, CV_8UC1, packed.data()), expected, conversionOf(format));
    // The layout is the right one: the decoded frame is the picture within the 4:2:0 rounding.
    cv::Mat difference;
    cv::absdiff(expected, bgr, difference);
    ASSERT_LT(cv::mean(difference)[0], 6.0);

    const cv::Mat fromPacked = RawFrame::toBGR(packed.data(), static_cast<int>(packed.size()), WIDTH, HEIGHT, format);
    EXPECT_TRUE(identical(fromPacked, expected));

    const std::vector<unsigned char> wide = padded(packed, 704);
    ASSERT_EQ(wide.size(), 506880u);
    const cv::Mat fromPadded = RawFrame::toBGR(wide.data(), static_cast<int>(wide.size()), WIDTH, HEIGHT, format);
    EXPECT_TRUE(identical(fromPadded, expected));
}

INSTANTIATE_TEST_SUITE_P(RawFrame, YuvLayouts, testing::Values("I420", "YV12", "NV12", "NV21"));

TEST(RawFrame, PackedRgbComesBackWithItsBytesReversed) {
    std::vector<unsigned char> rgb(static_cast<size_t>(WIDTH) * HEIGHT * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 31 % 251);
    const cv::Mat bgr = RawFrame::toBGR(rgb.data(), static_cast<int>(rgb.size()), WIDTH, HEIGHT, "8BPS");
    ASSERT_EQ(bgr.size(), cv::Size(WIDTH, HEIGHT));
    ASSERT_EQ(bgr.type(), CV_8UC3);
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x) {
            unsigned char const* pixel = &rgb[(static_cast<size_t>(y) * WIDTH + x) * 3];
            ASSERT_EQ(bgr.at<cv::Vec3b>(y, x), cv::Vec3b(pixel[2], pixel[1], pixel[0])) << x << "," << y;
        }
}

struct Refusal {
    char const* format;
    int length;
    int width;
    int height;
    char const* line;
};

char const* const WRONG_BUFFER = "ERROR : ERROR: Frame buffer has a wrong format. Cannot decode incoming frame.\n";
char const* const WRONG_FORMAT = "ERROR : ERROR: Non valid image format.\n";

// Each buffer is exactly `length` bytes on the heap, so AddressSanitizer sees any read past it.
TEST(RawFrame, RefusedBuffersAreLoggedAndNeverRead) {
    const Refusal refusals[] = {
        {"nv21", 460800, 640, 480, WRONG_FORMAT},
        {"", 460800, 640, 480, WRONG_FORMAT},
        {"NV12", 400000, 640, 480, WRONG_BUFFER},
        {"I420", 460799, 640, 480, WRONG_BUFFER},
        {"8BPS", 921599, 640, 480, WRONG_BUFFER},
        {"8BPS", 0, 640, 480, WRONG_BUFFER},
        {"I420", 461440, 640, 481, WRONG_BUFFER},  // odd height: the chroma planes need even
        {"NV21", 461760, 641, 480, WRONG_BUFFER},  // odd width
        {"NV21", 460800, 0, 480, WRONG_BUFFER},
        {"YV12", 460800, 640, 0, WRONG_BUFFER},
        {"8BPS", 921600, -640, 480, WRONG_BUFFER},
        {"NV12", 460800, 640, -480, WRONG_BUFFER},
        {"I420", 16, 2147483647, 2, WRONG_BUFFER},
        {"NV12", 16, 2147483646, 2, WRONG_BUFFER},
        {"8BPS", 16, 65536, 65536, WRONG_BUFFER},
        {"I420", 0, 640, 480, WRONG_BUFFER},
        {"YV12", 460800, 640, 479, WRONG_BUFFER},  // odd height, the buffer long enough for it
        {"NV12", 460800, 0, 0, WRONG_BUFFER},
        {"8BPS", 921600, 640, -480, WRONG_BUFFER},
        {"NV21", 460800, -2147483647 - 1, 480, WRONG_BUFFER},
        {"RGB", 921600, 640, 480, WRONG_FORMAT},
        {"BGR3", 921600, 640, 480, WRONG_FORMAT},
        {"NV21 ", 460800, 640, 480, WRONG_FORMAT},
        {"I420\n", 460800, 640, 480, WRONG_FORMAT},
    };
    testsupport::ScopedLogLevel const level(Log::LEVEL_ERROR);
    for (Refusal const& refusal : refusals) {
        SCOPED_TRACE(std::string(refusal.format) + " " + std::to_string(refusal.length) + " " +
                     std::to_string(refusal.width) + "x" + std::to_string(refusal.height));
        std::vector<unsigned char> buffer(static_cast<size_t>(refusal.length));
        testsupport::StdoutRecorder output;
        const cv::Mat bgr =
            RawFrame::toBGR(buffer.data(), refusal.length, refusal.width, refusal.height, refusal.format);
        EXPECT_TRUE(bgr.empty());
        EXPECT_EQ(output.text(), refusal.line);
    }
}

// Each format at the edges of its length: the smallest frame it can hold (4:2:0 halves both sides,
// so 2 x 2) and a 640 x 480 frame, each with exactly the bytes it needs, taken; one byte fewer
// refused. Each buffer is exactly its length on the heap.
struct LengthEdge {
    char const* format;
    int width;
    int height;
    int length;  // exactly what the frame needs
};

class RawFrameLengthEdge : public testing::TestWithParam<LengthEdge> {};

TEST_P(RawFrameLengthEdge, ExactLengthTakenOneByteFewerRefused) {
    LengthEdge const& c = GetParam();
    int const level = Log::LOG_LEVEL;
    Log::LOG_LEVEL = Log::LEVEL_ERROR;
    std::vector<unsigned char> exact(static_cast<size_t>(c.length), 0x80);
    std::vector<unsigned char> shorter(static_cast<size_t>(c.length - 1), 0x80);
    testsupport::StdoutRecorder output;
    const cv::Mat taken = RawFrame::toBGR(exact.data(), c.length, c.width, c.height, c.format);
    const std::string takenLog = output.text();
    const cv::Mat refused = RawFrame::toBGR(shorter.data(), c.length - 1, c.width, c.height, c.format);
    const std::string log = output.text();
    Log::LOG_LEVEL = level;
    EXPECT_EQ(takenLog, "");
    EXPECT_EQ(taken.size(), cv::Size(c.width, c.height));
    EXPECT_TRUE(refused.empty());
    EXPECT_EQ(log, WRONG_BUFFER);
}

INSTANTIATE_TEST_SUITE_P(RawFrame, RawFrameLengthEdge,
                         testing::Values(LengthEdge{"I420", 2, 2, 6}, LengthEdge{"YV12", 2, 2, 6},
                                         LengthEdge{"NV12", 2, 2, 6}, LengthEdge{"NV21", 2, 2, 6},
                                         LengthEdge{"8BPS", 1, 1, 3}, LengthEdge{"I420", 640, 480, 460800},
                                         LengthEdge{"YV12", 640, 480, 460800}, LengthEdge{"NV12", 640, 480, 460800},
                                         LengthEdge{"NV21", 640, 480, 460800}, LengthEdge{"8BPS", 640, 480, 921600}),
                         [](testing::TestParamInfo<LengthEdge> const& info) {
                             return std::string(info.param.format) + "_" + std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

TEST(RawFrame, EveryAcceptedBufferLogsItsTraceLine) {
    std::vector<unsigned char> buffer(506880);
    testsupport::ScopedLogLevel const level(Log::LEVEL_TRACE);
    testsupport::StdoutRecorder output;
    const cv::Mat bgr = RawFrame::toBGR(buffer.data(), 506880, 640, 480, "NV12");
    const std::string text = output.text();
    EXPECT_EQ(bgr.size(), cv::Size(640, 480));
    EXPECT_EQ(text, "TRACE : New frame received from JNI. Size: [ 640 x 480 ], format: NV12, buffer size: 506880\n");
}

// Random sizes, lengths and formats around the valid ones, each buffer exactly its length on the
// heap: a frame comes back exactly when the buffer holds it, and at its size; AddressSanitizer
// sees any read past a buffer.
TEST(RawFrame, RandomBuffersAreDecodedOnlyWhenTheyHoldTheFrame) {
    char const* const formats[] = {"I420", "YV12", "NV12", "NV21", "8BPS", "NV2", "i420"};
    std::mt19937 random(13);
    testsupport::ScopedLogLevel const level(0);
    for (int round = 0; round < 3000; ++round) {
        const std::string format = formats[random() % 7];
        int const width = static_cast<int>(random() % 40) - 4;
        int const height = static_cast<int>(random() % 40) - 4;
        bool const yuv = format.size() == 4 && format != "8BPS" && format != "i420";
        long long const packed = yuv ? ((3LL * height) / 2) * width : 3LL * width * height;
        int const length = static_cast<int>(std::max(0LL, packed + static_cast<long long>(random() % 80) - 40));
        std::vector<unsigned char> buffer(static_cast<size_t>(length));
        for (unsigned char& byte : buffer) byte = static_cast<unsigned char>(random());

        const cv::Mat bgr = RawFrame::toBGR(buffer.data(), length, width, height, format);
        bool const known = yuv || format == "8BPS";
        bool const holds =
            width > 0 && height > 0 && length > 0 && length >= packed && (!yuv || (width % 2 == 0 && height % 2 == 0));
        SCOPED_TRACE(format + " " + std::to_string(length) + " " + std::to_string(width) + "x" +
                     std::to_string(height));
        ASSERT_EQ(!bgr.empty(), known && holds);
        if (!bgr.empty()) {
            ASSERT_EQ(bgr.size(), cv::Size(width, height));
            ASSERT_EQ(bgr.type(), CV_8UC3);
        }
    }
}

}  // namespace
