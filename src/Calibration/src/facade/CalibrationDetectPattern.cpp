// Facade detection: the frame forms of DetectPattern (a caller's buffer, a matrix, Base64 JPEG text).
#include "Calibration.h"

#include "Log.h"
#include "base64.h"
#include "document/Base64Image.h"
#include "facade/CalibrationRegistry.h"

#include <opencv2/imgcodecs.hpp>

namespace Calibration {

namespace {

// A caller's buffer is read only when its description can be a frame: the detector draws on
// 8-bit images of one, three or four channels.
bool describesFrame(int width, int height, int type, unsigned char const* data) {
    if (data == nullptr) {
        Log::error("DetectPattern: the frame buffer is a null pointer.");
        return false;
    }
    if (width <= 0 || height <= 0) {
        Log::error("DetectPattern: the frame size %d x %d is not positive.", width, height);
        return false;
    }
    int const channels = CV_MAT_CN(type);
    if (type < 0 || type != CV_MAT_TYPE(type) || CV_MAT_DEPTH(type) != CV_8U ||
        (channels != 1 && channels != 3 && channels != 4)) {
        Log::error("DetectPattern: the frame type %d is not 8-bit with 1, 3 or 4 channels.", type);
        return false;
    }
    return true;
}

bool detect(Lease const& calibrator, cv::Mat& frame) {
    std::vector<cv::Point2d> points;
    return calibrator->DetectPoints(frame, points, true);
}

}  // namespace

// Detection brings the frame to the working size in new memory; the caller's buffer gets the
// annotated frame back only when that fits it exactly.
bool DetectPattern(int const& id, int width, int height, int type, unsigned char* data) {
    Lease calibrator(id);
    if (!calibrator || !describesFrame(width, height, type, data)) return false;

    const cv::Mat buffer(height, width, type, data);
    cv::Mat frame = buffer;
    bool const found = detect(calibrator, frame);
    if (frame.data != buffer.data && frame.size() == buffer.size() && frame.type() == buffer.type()) {
        frame.copyTo(buffer);
    }
    return found;
}

bool DetectPattern(int const& id, cv::Mat& frame) {
    Lease calibrator(id);
    return calibrator && detect(calibrator, frame);
}

// The text is replaced whenever the frame could be encoded again, also when no target was found.
bool DetectPattern(int const& id, std::string& image, int quality) {
    Lease calibrator(id);
    if (!calibrator) return false;

    cv::Mat frame = Base64Image::decode(image);
    if (frame.empty()) {
        Log::error("Cannot convert B64 data to an image.");
        return false;
    }
    bool const found = detect(calibrator, frame);

    const std::vector<int> params = storeJpegQuality(quality);
    std::vector<unsigned char> encoded;
    bool encodedOk = false;
    try {
        encodedOk = cv::imencode(".jpg", frame, encoded, params);
    } catch (cv::Exception const&) {
    }
    if (!encodedOk) {
        Log::error("Error while encoding the output frame.");
        return false;
    }
    image = base64_encode(encoded.data(), static_cast<unsigned int>(encoded.size()));
    return found;
}

}  // namespace Calibration
