/*
 * Turns the calibration state into lines of text, each with its own position and colour, and draws
 * nothing itself. compose builds the lines through one reused stream, taking the status wording
 * from statusName and the speed rating from performanceLabel. The functions keep no state between
 * calls.
 */
#include "engine/InfoOverlay.h"

#include "Calibrator.h"

#include <cmath>
#include <sstream>

namespace InfoOverlay {

namespace {

const cv::Scalar WHITE(255, 255, 255, 0);

}  // namespace

std::string statusName(int status) {
    switch (status) {
        case Calibrator::STATUS_NOT_READY: return "NOT READY";
        case Calibrator::STATUS_READY: return "READY";
        case Calibrator::STATUS_COMPLETED: return "COMPLETED";
        case Calibrator::STATUS_PROGRESS: return "PROGRESS";
        default: return "UNKNOWN";
    }
}

PerformanceLabel performanceLabel(double rate) {
    // A rate too large for an int (a zero duration gives infinity) is as excellent as 31.
    int const truncated = (std::isnan(rate) || rate < 0.0) ? 0 : rate >= 31.0 ? 31 : static_cast<int>(rate);
    // The tests run from the highest bound down, so the first match decides. A rate of 22.9
    // truncates to 22, misses 23 and is "medium".
    if (truncated >= 31) return {"excellent", cv::Scalar(0, 255, 0)};
    if (truncated >= 23) return {"good", cv::Scalar(0, 255, 128)};
    if (truncated >= 16) return {"medium", cv::Scalar(0, 255, 255)};
    if (truncated >= 8) return {"low", cv::Scalar(0, 128, 255)};
    return {"poor", cv::Scalar(0, 0, 255)};
}

std::vector<Line> compose(int snapshotCount, int goal, cv::Size imageSize, int status, double seconds) {
    std::vector<Line> lines;
    std::ostringstream text;
    auto addLine = [&](cv::Point origin, cv::Scalar colour) {
        lines.push_back({text.str(), origin, colour});
        // Empties the text but keeps the stream's number format, so a precision set once holds for
        // later lines.
        text.str("");
    };

    text << "snapshot: " << snapshotCount;
    // A goal below 6 is not shown: 4 snapshots with goal 12 read "snapshot: 4 / 12", with goal 5
    // just "snapshot: 4".
    if (goal >= 6) text << " / " << goal;
    addLine({10, 60}, WHITE);

    text << "image size: "
         << "[" << imageSize.width << " x " << imageSize.height << "]";
    addLine({10, 40}, WHITE);

    text << "version: " << Calibrator::VERSION;
    addLine({10, 20}, WHITE);

    text << "status: " << statusName(status);
    addLine({10, 80}, WHITE);

    text << "performances:";
    addLine({10, 100}, WHITE);

    // 0.03 seconds gives 33.33, shown as "excellent (33.3)".
    double const rate = 1.0 / seconds;
    const PerformanceLabel label = performanceLabel(rate);
    text.precision(3);
    text << label.name << " (" << rate << ")";
    // Shares y = 100 with "performances:", so the rating sits on the same row in its own colour.
    addLine({130, 100}, label.colour);
    return lines;
}

}  // namespace InfoOverlay
