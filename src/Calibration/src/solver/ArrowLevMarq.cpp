/*
 * Minimises a sum of squared residuals by damped Gauss-Newton steps. One pass builds the normal
 * equations at the current point; a step solved from them gives a trial point, which a cheaper
 * pass without Jacobian scores. While the trial is rejected, the same equations are solved again
 * with more damping, and only an accepted point that does not end the solve gets new ones.
 */
#include "ArrowLevMarq.h"

#include "LevMarqSchedule.h"
#include "SolveStop.h"

#include <chrono>

namespace solver {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

ArrowLevMarq::ArrowLevMarq(int globalTotal, int freeGlobals, int viewCount, cv::TermCriteria criteria)
    : globalTotal(globalTotal), freeGlobals(freeGlobals), viewCount(viewCount) {
    const LevMarqSchedule schedule(criteria);
    maxIterations = schedule.maxIterations;
    epsilon = schedule.epsilon;
}

void ArrowLevMarq::takeStep(ArrowSystem const& system, int lambdaLg10, std::vector<double> const& previous,
                            std::vector<double>& parameters, SolveStatistics& statistics) const {
    auto const start = Clock::now();
    double const lambda = LevMarqSchedule::lambda(lambdaLg10);
    Eigen::VectorXd globalStep;
    std::vector<Vector6d> viewSteps;
    const ArrowSystem::SolveReport report = system.solveDamped(lambda, globalStep, viewSteps);
    // Adds up over trial steps, rejected ones included.
    statistics.denseSteps += report.dense ? 1 : 0;
    statistics.droppedDirections += report.dropped;
    statistics.nearCutSteps += report.nearCut ? 1 : 0;

    // Starting from the previous point discards a rejected trial and keeps the globals past
    // freeGlobals at their values.
    parameters = previous;
    for (int j = 0; j < freeGlobals; ++j) parameters[j] = previous[j] - globalStep(j);
    for (int i = 0; i < viewCount; ++i)
        for (int k = 0; k < 6; ++k) {
            // Poses follow all globals, fixed ones too: with globalTotal 18 and freeGlobals 9,
            // view 1 starts at 24, not 15.
            const size_t index = globalTotal + 6 * i + k;
            parameters[index] = previous[index] - viewSteps[i](k);
        }
    statistics.stepSeconds += secondsSince(start);
}

double ArrowLevMarq::run(std::vector<double>& parameters, Evaluate const& evaluate, SolveStatistics& statistics) const {
    ArrowSystem system(freeGlobals, viewCount);
    // A stop asked for is seen before every pass: between iterations and between trial steps.
    std::atomic<bool> const* const stopFlag = currentStopFlag();
    auto jacobianPass = [&] {
        pollStop(stopFlag);
        const auto start = Clock::now();
        // The evaluation may add into the blocks, so old sums must go first.
        system.setZero();
        const double error = evaluate(parameters, &system);
        ++statistics.jacobianPasses;
        statistics.jacobianSeconds += secondsSince(start);
        return error;
    };
    auto residualPass = [&] {
        pollStop(stopFlag);
        const auto start = Clock::now();
        const double error = evaluate(parameters, nullptr);
        ++statistics.residualPasses;
        statistics.residualSeconds += secondsSince(start);
        return error;
    };

    int lambdaLg10 = LevMarqSchedule::START_LG10;
    double error = jacobianPass();
    std::vector<double> previous;
    for (;;) {
        previous = parameters;
        double const previousError = error;
        takeStep(system, lambdaLg10, previous, parameters, statistics);
        error = residualPass();
        // The exponent rises only on a rejection. Once it passes the maximum, no further step is
        // tried and the last trial stands, even if worse.
        while (LevMarqSchedule::rejects(error, previousError) && ++lambdaLg10 <= LevMarqSchedule::MAX_LG10) {
            ++statistics.rejections;
            takeStep(system, lambdaLg10, previous, parameters, statistics);
            error = residualPass();
        }
        if (!std::isfinite(error)) {
            // Not even the most damped step leads anywhere finite: the previous point is the end.
            parameters = previous;
            return previousError;
        }
        // Also brings an exponent that overran back in range: 17 becomes 16.
        lambdaLg10 = std::max(lambdaLg10 - 1, LevMarqSchedule::MIN_LG10);
        // Tested after the step, so at least one is always tried; stopping here saves a Jacobian
        // pass.
        if (++statistics.iterations >= maxIterations || LevMarqSchedule::relativeChange(parameters, previous) < epsilon)
            break;
        error = jacobianPass();
    }
    return error;
}

}  // namespace solver
