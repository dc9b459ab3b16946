// Calibrator guided capture: the assistant switch and the pose-model recording.
#include "Calibrator.h"

#include "CalibAssistant.h"
#include "JSON.h"
#include "Log.h"

namespace {

char const* const MODEL_RECORDING_FILE = "model_tmp.json";

}  // namespace

// The new assistant is installed before it starts, as a replacement for any earlier one; its
// mutex keeps the start from interleaving with a detection that already uses it. The earlier
// assistant is freed once no detection holds it any more.
void Calibrator::EnableAssistant(std::string const& modelPath) {
    auto fresh = std::make_shared<CalibAssistant>(imgWidth, imgHeight, patternSize.width, patternSize.height);
    std::shared_ptr<CalibAssistant> previous;
    {
        std::lock_guard<std::mutex> lock(detectionMutex);
        previous = std::exchange(assistant, fresh);
    }
    fresh->Start(modelPath);
}

void Calibrator::DisableAssistant() {
    std::shared_ptr<CalibAssistant> previous;
    std::lock_guard<std::mutex> lock(detectionMutex);
    previous = std::move(assistant);
}

int Calibrator::GetAssistantGoal() {
    const std::shared_ptr<CalibAssistant> current = currentAssistant();
    return current ? current->GetGoal() : -1;
}

std::shared_ptr<CalibAssistant> Calibrator::currentAssistant() {
    std::lock_guard<std::mutex> lock(detectionMutex);
    return assistant;
}

void Calibrator::StartModelRecording() {
    std::lock_guard<std::mutex> lock(detectionMutex);
    if (modelRecorder) return;
    Log::info("Start model recording");
    modelRecorder = std::make_unique<JSON>();
    modelRecorder->addInt("imgWidth", imgWidth);
    modelRecorder->addInt("imgHeight", imgHeight);
    recordCounter = 0;
}

// The pose as the assistant reads it back: N x 1, two-channel single precision.
void Calibrator::recordPoseLocked(std::vector<cv::Point2d> const& points) {
    cv::Mat pose;
    cv::Mat(points).convertTo(pose, CV_32F);
    modelRecorder->addMat("points" + std::to_string(recordCounter), pose);
    ++recordCounter;
}

// The file is written under detectionMutex, so a recording started right after cannot be saved first.
void Calibrator::StopModelRecording() {
    std::lock_guard<std::mutex> lock(detectionMutex);
    if (!modelRecorder) return;
    Log::info("Stop model recording");
    modelRecorder->addInt("count", recordCounter);
    modelRecorder->save(MODEL_RECORDING_FILE);
    modelRecorder.reset();
}
