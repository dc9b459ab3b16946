// A result document as the tools read one back: parsed, then every typed read a reader makes
// (the stereo solve, lensquire-batch's --left_calibration), each matrix converted as the batch
// tool converts it. The library's and OpenCV's errors are the documented refusals; anything else
// (a crash, a hang, an allocation the text does not justify) is a finding.
#include "FuzzInput.h"
#include "JSON.h"
#include "Log.h"

#include <nlohmann/json.hpp>

namespace {

template <typename Read>
void refusedOrRead(Read read) {
    try {
        read();
    } catch (nlohmann::json::exception const&) {
    } catch (cv::Exception const&) {
    }
}

void readMatrix(JSON& document, std::string const& key) {
    refusedOrRead([&] {
        cv::Mat mat = document.readMat(key);
        if (!mat.empty()) mat.convertTo(mat, CV_64F);
    });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Log::LOG_LEVEL = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    JSON document;
    try {
        document.fromJson(fuzzinput::text(data, size));
    } catch (nlohmann::json::exception const&) {
        return 0;
    }

    refusedOrRead([&] { document.readInt("sensor"); });
    refusedOrRead([&] { document.readDouble("error"); });
    refusedOrRead([&] { document.readInt("imgWidth"); });
    refusedOrRead([&] { document.readInt("imgHeight"); });
    for (char const* key : {"cameraMatrix", "distCoefs", "cameraMatrix2", "distCoefs2", "R", "T"}) {
        readMatrix(document, key);
    }
    refusedOrRead([&] { document.readBool("sensor"); });
    refusedOrRead([&] { document.readString("sensor"); });
    return 0;
}
