#pragma once

#include "assessment/AssessedView.h"
#include "assessment/CoverageMap.h"
#include "assessment/CrossValidation.h"
#include "assessment/LensFit.h"
#include "assessment/ModelValidity.h"
#include "assessment/ProjectionUncertainty.h"

#include <string>
#include <vector>

namespace batch::assessment {

// Whether a calibration can be trusted, and what to do when it cannot, in the user's terms.
//
// "good": the halves of the views agree and the projection uncertainty is small (both medians at
// most GOOD_PX), no part of the frame is uncovered and the model holds over the whole frame.
// "poor": the halves disagree by more than POOR_PX, the model breaks down inside the frame, or the
// solve is unreliable (a parameter undetermined, or an uncertainty median above POOR_PX).
// "usable" otherwise.
class Verdict {
public:
    enum class Level { Good, Usable, Poor };

    static constexpr double GOOD_PX = 0.3;
    static constexpr double POOR_PX = 1.0;
    static constexpr double TILT_AIM_DEG = 30;  // views tilted less than this give little focal length
    static constexpr size_t VIEWS_AIM = 20;

    Verdict(ProjectionUncertainty const& uncertainty, CrossValidation const& crossValidation,
            CoverageMap const& coverage, ModelValidity const& validity, TiltStatistics const& tilts, size_t views,
            int model);

    // A pinhole camera that fits the lens poorly toward the edge, where the fisheye model does not:
    // the first reason, with the advice to solve with --model fisheye, in place of the breakdown's.
    void addLensFit(LensFit const& fit);

    Level level() const { return level_; }
    // What was found, worst first, each with what to do about it.
    std::vector<std::string> const& reasons() const { return reasons_; }
    // One line: "Calibration verdict: good — ...".
    std::string headline() const;

private:
    Level level_ = Level::Usable;
    std::vector<std::string> reasons_;
};

char const* levelName(Verdict::Level level);

}  // namespace batch::assessment
