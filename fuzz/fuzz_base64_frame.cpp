// The facade's Base64 frame path: the text is decoded, the bytes go to the image decoder, and a
// frame that comes out goes through detection and is encoded again, as DetectPattern does it.
// A frame detection refuses (one far from the working aspect ratio) raises OpenCV's error, as the
// matrix forms do; the text is then left as it was.
#include "Calibration.h"
#include "FuzzInput.h"
#include "Log.h"

namespace {

int calibratorId() {
    static int const id = Calibration::NewCalibrator(4, 11, 0.02f, Calibrator::MONOCULAR, 640, 480);
    return id;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Log::LOG_LEVEL = 0;
    calibratorId();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    std::string image = fuzzinput::text(data, size);
    try {
        Calibration::DetectPattern(calibratorId(), image, 70);
    } catch (cv::Exception const&) {
        fuzzinput::require(image == fuzzinput::text(data, size));
    }
    return 0;
}
