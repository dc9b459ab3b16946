#pragma once

namespace solver {

// What a solve did and where its time went, for benchmarks and tests.
struct SolveStatistics {
    int iterations = 0;           // accepted steps
    int rejections = 0;           // trial points that raised the error and were retried with more damping
    int jacobianPasses = 0;       // evaluations with the normal equations, the final one included
    int residualPasses = 0;       // evaluations of the residuals alone
    int denseSteps = 0;           // steps solved by decomposing the whole system (see CameraSolver's dense path)
    int droppedDirections = 0;    // directions the reduced solve's cut of small singular values removed, over all steps
    int nearCutSteps = 0;         // reduced steps with a direction close to the cut (see ArrowSystem::SolveReport)
    double setupSeconds = 0;      // checks, start values, final outputs
    double discardedSeconds = 0;  // passes and steps of a reduced run that the dense steps replaced
    double jacobianSeconds = 0;
    double residualSeconds = 0;
    double stepSeconds = 0;
};

}  // namespace solver
