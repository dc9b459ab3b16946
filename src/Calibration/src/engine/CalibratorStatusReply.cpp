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

// The status, the count and the result are the values published with the status word under
// statusMutex (see publishSolve, applyReadinessRuleLocked, Reset), so the reply never waits for a
// detection and never shows a completed status without the result document of that solve.
std::string Calibrator::GetStatus_Oxa() {
    int current;
    int count;
    std::string result;
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        current = status;
        count = publishedCount;
        if (current == STATUS_COMPLETED) result = publishedResult;
    }
    JSON reply;
    reply.addString("op", "cs");
    reply.addString("c", "success");
    reply.addInt("ii", current);
    reply.addInt("ni", count);
    reply.addString("it", statusText(current));
    if (current == STATUS_COMPLETED) reply.addString("cj", result);
    return reply.toJson();
}
