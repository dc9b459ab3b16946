// Facade replies: the operations ending in _Oxa, which answer with a JSON reply.
#include "Calibration.h"

#include "Log.h"
#include "facade/CalibrationRegistry.h"
#include "facade/OxaReply.h"

namespace Calibration {

namespace {

char const* const OP_SNAPSHOT = "snapshot";
char const* const OP_CALIBRATE = "calibrate";
char const* const OP_STATUS = "cs";

// "ii" and "ni" are read from the calibrator the call holds, after its operation.
std::string reply(int id, Lease const& calibrator, char const* operation, bool success, std::string const& text) {
    return OxaReply::outcome(id, operation, success, text, calibrator->GetStatus(), calibrator->GetNumberOfRecords());
}

std::string snapshotReply(int id, bool stored, Lease const& calibrator) {
    return reply(id, calibrator, OP_SNAPSHOT, stored, stored ? "Snapshot recorded." : "Pattern not detected.");
}

// The solve runs on its own thread; its outcome shows in later status replies.
std::string calibrationStartedReply(int id, Lease const& calibrator) {
    return reply(id, calibrator, OP_CALIBRATE, true, "Please derive calibration computation result from infoInt.");
}

// An unknown model: its error line, and the reply "c" "error" with the line as "it".
std::string refusedModelReply(int id, Lease const& calibrator, std::string const& refusal) {
    Log::error("%s", refusal.c_str());
    return reply(id, calibrator, OP_CALIBRATE, false, refusal);
}

}  // namespace

std::string AddPicture_Oxa(int const& id) {
    Lease calibrator(id);
    if (!calibrator) return OxaReply::unknownIdentifier(id, OP_SNAPSHOT);
    return snapshotReply(id, calibrator->AddPoints(), calibrator);
}

std::string AddStereoPicture_Oxa(int const& id) {
    Lease calibrator(id);
    if (!calibrator) return OxaReply::unknownIdentifier(id, OP_SNAPSHOT);
    return snapshotReply(id, calibrator->AddStereoPoints(), calibrator);
}

std::string Calibrate_Oxa(int const& id, int model) {
    Lease calibrator(id);
    if (!calibrator) return OxaReply::unknownIdentifier(id, OP_CALIBRATE);
    const std::string refusal = modelRefusal(model);
    if (!refusal.empty()) return refusedModelReply(id, calibrator, refusal);
    calibrator->ComputeCalibrationMultithread(model);
    return calibrationStartedReply(id, calibrator);
}

std::string CalibrateStereo_Oxa(int const& id, std::string const& leftResult, std::string const& rightResult,
                                int model) {
    Lease calibrator(id);
    if (!calibrator) return OxaReply::unknownIdentifier(id, OP_CALIBRATE);
    const std::string refusal = modelRefusal(model);
    if (!refusal.empty()) return refusedModelReply(id, calibrator, refusal);
    calibrator->ComputeCalibrationStereoMultithread(leftResult, rightResult, model);
    return calibrationStartedReply(id, calibrator);
}

std::string GetStatus_Oxa(int const& id) {
    Lease calibrator(id);
    if (!calibrator) return OxaReply::unknownIdentifier(id, OP_STATUS);
    return calibrator->GetStatus_Oxa();
}

}  // namespace Calibration
