/*
 * Turns the views' rotation vectors into tilt angles and reports their largest and median, both
 * left at zero without views.
 */
#include "assessment/AssessedView.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>

namespace batch::assessment {

TiltStatistics tiltsOf(std::vector<AssessedView> const& views) {
    TiltStatistics tilts;
    for (AssessedView const& view : views) {
        cv::Matx33d R;
        cv::Rodrigues(view.rvec, R);
        // The absolute value treats a normal pointing either way alike, and the cap at 1 keeps
        // rounding from making acos return NaN.
        tilts.perViewDeg.push_back(std::acos(std::min(1.0, std::abs(R(2, 2)))) * 180 / CV_PI);
    }
    if (tilts.perViewDeg.empty()) return tilts;
    std::vector<double> sorted = tilts.perViewDeg;
    std::sort(sorted.begin(), sorted.end());
    tilts.largestDeg = sorted.back();
    tilts.medianDeg = sorted.size() % 2 ? sorted[sorted.size() / 2]
                                        : 0.5 * (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]);
    return tilts;
}

}  // namespace batch::assessment
