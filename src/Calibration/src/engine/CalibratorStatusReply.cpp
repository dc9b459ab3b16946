// Calibrator status reply: the JSON text polled by the SDK and sent with every listener frame.
#include "Calibrator.h"

#include "JSON.h"

namespace {

char const* statusText(int status) {
    switch (status) {
        case Calibrator::STATUS_READY:
            return "Calibration ready to be performed. Enough snapshots have been collected.";
        case Calibrator::STATUS_PROGRESS: return "Calibration in progress.";
        case Calibrator::STATUS_COMPLETED: return "Calibration completed. Results are available.";
        default: return "Calibration not ready to be performed yet. Not enough snapshots have been collected.";
    }
}

}  // namespace

// The status, the count and the result are read under one hold of detectionMutex: a reset or an
// add between reading a completed status and the result would otherwise give a completed reply
// with an empty "cj", and an error line that nobody's request caused.
std::string Calibrator::GetStatus_Oxa() {
    JSON reply;
    reply.addString("op", "cs");
    std::lock_guard<std::mutex> lock(detectionMutex);
    int const current = GetStatus();
    reply.addString("c", "success");
    reply.addInt("ii", current);
    reply.addInt("ni", static_cast<int>(objectPoints.size()));
    reply.addString("it", statusText(current));
    if (current == STATUS_COMPLETED) {
        JSON result;
        reply.addString("cj", writeResultLocked(result) ? result.toJson() : "");
    }
    return reply.toJson();
}
