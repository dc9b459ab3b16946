#pragma once

#include "ArrowSystem.h"
#include "SolveStatistics.h"

#include <opencv2/core.hpp>

#include <functional>
#include <vector>

namespace solver {

// Levenberg-Marquardt on an arrow-shaped problem, on the schedule of the dense solver it replaces:
// the damping starts at 1e-3, grows tenfold for every trial point that raises the sum of squares
// and shrinks tenfold for every accepted one, within 1e-16..1e16, and scales the diagonal by
// (1 + lambda); a trial point is accepted when the sum of squares does not grow, and the worse one
// is accepted once the damping would pass 1e16. A trial point whose sum of squares is not finite
// counts as one that raised it; when even the most damped step gives no finite sum, the solve ends
// at the point before it. It stops after the criteria's iteration count of
// accepted steps or when an accepted step changes the whole parameter vector by less than epsilon
// relative to it.
//
// Parameters: `globalTotal` global entries, of which the first `freeGlobals` are optimised and the
// rest keep their values, then six per view.
class ArrowLevMarq {
public:
    // Returns the sum of squared residuals at the parameters; fills `system` (set to zero by the
    // caller) when it is not null.
    using Evaluate = std::function<double(std::vector<double> const& parameters, ArrowSystem* system)>;

    ArrowLevMarq(int globalTotal, int freeGlobals, int viewCount, cv::TermCriteria criteria);

    // Optimises `parameters` in place and returns the sum of squares at the final point.
    double run(std::vector<double>& parameters, Evaluate const& evaluate, SolveStatistics& statistics) const;

private:
    void takeStep(ArrowSystem const& system, int lambdaLg10, std::vector<double> const& previous,
                  std::vector<double>& parameters, SolveStatistics& statistics) const;

    int globalTotal;
    int freeGlobals;
    int viewCount;
    int maxIterations;
    double epsilon;
};

}  // namespace solver
