#pragma once

namespace solver {

// What a solve did and where its time went, for benchmarks and tests.
struct SolveStatistics {
    int iterations = 0;         // accepted steps
    int rejections = 0;         // trial points that raised the error and were retried with more damping
    int jacobianPasses = 0;     // evaluations with the normal equations, the final one included
    int residualPasses = 0;     // evaluations of the residuals alone
    int denseSteps = 0;         // steps the reduced system could not take, solved densely instead
    int droppedDirections = 0;  // directions the cut of small singular values removed, over all steps
    double setupSeconds = 0;    // checks, start values, final outputs
    double jacobianSeconds = 0;
    double residualSeconds = 0;
    double stepSeconds = 0;
};

}  // namespace solver
