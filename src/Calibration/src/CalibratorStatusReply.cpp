// Calibrator status reply: the JSON text polled by the SDK and sent with every listener frame.
#include "Calibrator.h"

#include "JSON.h"

namespace {

const char* statusText(int status) {
    switch (status) {
        case Calibrator::STATUS_READY: return "Calibration ready to be performed. Enough snapshots have been collected.";
        case Calibrator::STATUS_PROGRESS: return "Calibration in progress.";
        case Calibrator::STATUS_COMPLETED: return "Calibration completed. Results are available.";
        // Any status without a case above lands here, so the reply's text is never null.
        default: return "Calibration not ready to be performed yet. Not enough snapshots have been collected.";
    }
}

}  // namespace

std::string Calibrator::GetStatus_Oxa() {
    JSON reply;
    reply.addString("op", "cs");
    // Read once and reused below, so the number in "ii", the text in "it" and the choice to add
    // "cj" agree even if the status changes meanwhile.
    const int current = GetStatus();
    reply.addString("c", "success");
    reply.addInt("ii", current);
    reply.addInt("ni", GetNumberOfRecords());
    reply.addString("it", statusText(current));
    // In any other status the "cj" key is absent, not empty.
    if (current == STATUS_COMPLETED) reply.addString("cj", SaveResult(false, ""));
    return reply.toJson();
}
