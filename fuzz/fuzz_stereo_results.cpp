// The stereo solve's reading of its two single-camera result texts, and the checks before the
// solve. The input holds the left text, a zero byte, then the right text (no JSON text holds a
// raw zero byte). The JSON library's and OpenCV's errors are the documented refusals.
#include "FuzzInput.h"
#include "Log.h"
#include "engine/StereoIntrinsics.h"

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Log::LOG_LEVEL = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    const std::string input = fuzzinput::text(data, size);
    const size_t zero = input.find('\0');
    const std::string left = input.substr(0, zero);
    const std::string right = zero == std::string::npos ? std::string() : input.substr(zero + 1);
    try {
        const StereoIntrinsics::Reading reading = StereoIntrinsics::read(left, right, false);
        if (reading.matrices) {
            fuzzinput::require(reading.matrices->leftDistortion.cols > 13);
            fuzzinput::require(reading.matrices->rightDistortion.cols > 13);
        } else {
            fuzzinput::require(reading.refusal == -1.0f);  // texts: no file to fail to open
        }
    } catch (nlohmann::json::exception const&) {
    } catch (cv::Exception const&) {
    }
    return 0;
}
