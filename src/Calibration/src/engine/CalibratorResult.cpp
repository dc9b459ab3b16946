// Calibrator result document: the solved camera (or pair) with its error and working size.
#include "Calibrator.h"

#include "JSON.h"
#include "Log.h"

#include <ctime>

// The C locale's rendering of the time of day, fixed: a host's own locale could otherwise put
// spaces, letters or other characters of its choice into the file names built from it.
std::string Calibrator::currentDateTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[80];
    const size_t length = std::strftime(buffer, sizeof buffer, "%Y%m%d%H:%M:%S", &local);
    return std::string(buffer, length);
}

bool Calibrator::resultsCompleteLocked() const {
    if (rms == -1.0f || cameraMatrix.empty() || distCoefs.empty()) return false;
    if (mode == STEREO) return !cameraMatrix2.empty() && !distCoefs2.empty() && !R.empty() && !T.empty();
    return true;
}

std::string Calibrator::SaveResult(bool const& toFile, std::string const& name) {
    JSON document;
    std::string fileName;
    {
        std::lock_guard<std::mutex> lock(detectionMutex);  // no reset can release the results meanwhile
        int const current = GetStatus();
        if (current == STATUS_PROGRESS) return "";
        if (current != STATUS_COMPLETED) {
            Log::error("The calibration process has not been performed yet.");
            return "";
        }
        if (mode != MONOCULAR && mode != STEREO) return "";

        const std::string stem = name.empty() ? (mode == MONOCULAR ? "mono" : "stereo") + currentDateTime() : name;
        fileName = stem + ".json";
        if (!writeResultLocked(document)) return "";
    }
    if (toFile && !document.save(fileName)) Log::error("Cannot save file: %s", fileName.c_str());
    return document.toJson();
}

bool Calibrator::writeResultLocked(JSON& document) const {
    if (mode != MONOCULAR && mode != STEREO) return false;
    if (!resultsCompleteLocked()) return false;
    document.addInt("sensor", mode);
    document.addDouble("error", rms.load());
    document.addInt("imgWidth", imgWidth);
    document.addInt("imgHeight", imgHeight);
    document.addMat("cameraMatrix", cameraMatrix);
    document.addMat("distCoefs", distCoefs);
    if (mode == STEREO) {
        document.addMat("cameraMatrix2", cameraMatrix2);
        document.addMat("distCoefs2", distCoefs2);
        document.addMat("R", R);
        document.addMat("T", T);
    }
    if (!solvedSheet.empty()) document.addMat("targetShape", cv::Mat(solvedSheet, true).reshape(1, 1));
    return true;
}
