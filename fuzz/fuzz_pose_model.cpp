// A pose-model file as guided capture loads it: Start reads the file, checks every pose and shows
// the first; then the poses are drawn, scored and stepped through. The JSON library's and OpenCV's
// errors are the documented refusals.
#include "CalibAssistant.h"
#include "FuzzInput.h"
#include "Log.h"

#include <nlohmann/json.hpp>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>

namespace {

// One file a process, rewritten for every input: the assistant reads models from paths only.
std::string const& modelPath() {
    static const std::string path = [] {
        const char* folder = std::getenv("TMPDIR");
        std::string pattern = std::string(folder != nullptr ? folder : "/tmp") + "/fuzz_pose_model.XXXXXX";
        const int descriptor = mkstemp(pattern.data());
        if (descriptor < 0) std::abort();
        close(descriptor);
        return pattern;
    }();
    return path;
}

void writeModel(uint8_t const* data, size_t size) {
    std::FILE* file = std::fopen(modelPath().c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
}

// Shows, draws and scores every pose; bounded by the poses loaded, which the file's size bounds.
void walkPoses(CalibAssistant& assistant) {
    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(40, 80, 120));
    const std::vector<cv::Point2d> detected(44, cv::Point2d(320, 240));
    for (int step = 0; step <= assistant.GetGoal(); ++step) {
        assistant.DrawPose(frame);
        assistant.CheckValidity(detected);
        if (assistant.Next()) break;
    }
    assistant.Reset();
    assistant.DrawPose(frame);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Log::LOG_LEVEL = 0;
    modelPath();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    writeModel(data, size);
    CalibAssistant assistant(640, 480, 4, 11);
    try {
        assistant.Start(modelPath());
        walkPoses(assistant);
    } catch (nlohmann::json::exception const&) {
    } catch (cv::Exception const&) {
    }
    return 0;
}
