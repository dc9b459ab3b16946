#pragma once

#include "SolveStatistics.h"

#include <opencv2/core.hpp>

#include <functional>
#include <vector>

namespace solver {

// Levenberg-Marquardt on the whole normal equations, the way the dense solver takes each step:
// the rows and columns of the fixed parameters are removed, the upper triangle is mirrored into
// the lower one, the diagonal is multiplied by (1 + lambda) and the system is solved by a singular
// value decomposition that drops every singular value at or below 2·DBL_EPSILON times their sum.
// Schedule, acceptance and stopping tests are those of ArrowLevMarq; a trial point whose sum of
// squares is not finite counts as one that raised it.
//
// Its cost grows with the cube of the parameter count, so it serves small problems, where the
// per-view elimination of ArrowLevMarq cannot be trusted to drop the directions this one drops.
class DenseLevMarq {
public:
    // Returns the sum of squared residuals at the parameters; when `JtJ` is not null, fills its
    // upper triangle (JtJ is zero on entry, parameters x parameters) and `JtErr` (parameters x 1).
    using Evaluate = std::function<double(std::vector<double> const& parameters, cv::Mat* JtJ, cv::Mat* JtErr)>;

    // `free` holds 1 for every optimised parameter, 0 for every fixed one.
    DenseLevMarq(std::vector<uchar> free, cv::TermCriteria criteria);

    // Optimises `parameters` in place and returns the sum of squares at the final point.
    double run(std::vector<double>& parameters, Evaluate const& evaluate, SolveStatistics& statistics) const;

    // The diagonal of the pseudo-inverse (same cut) of the free part of the undamped `JtJ`, whose
    // upper triangle is filled, one entry per free parameter in their order.
    cv::Mat inverseDiagonal(cv::Mat const& JtJ) const;

private:
    void takeStep(cv::Mat const& JtJ, cv::Mat const& JtErr, int lambdaLg10, std::vector<double> const& previous,
                  std::vector<double>& parameters, SolveStatistics& statistics) const;
    cv::Mat freePart(cv::Mat const& JtJ) const;

    std::vector<uchar> free;
    int freeCount;
    int maxIterations;
    double epsilon;
};

}  // namespace solver
