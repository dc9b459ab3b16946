/*
 * Minimises a sum of squares by damped normal-equation steps over the free parameters only. run
 * alternates evaluations that refill JtJ and JtErr with calls of takeStep, which solves the system
 * cut down by freePart and steps from the last accepted point, so a rejected trial is retried with
 * more damping on the same equations. inverseDiagonal applies the same reduction to a matrix the
 * caller supplies and needs no earlier run.
 */
#include "DenseLevMarq.h"

#include "LevMarqSchedule.h"
#include "SolveStop.h"

#include <chrono>

namespace solver {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

// Entries must be exactly 0 or 1: the count looks for 1, while the loops below treat any non-zero
// entry as free. `this->free` is read because the argument has already been moved from.
DenseLevMarq::DenseLevMarq(std::vector<uchar> free, cv::TermCriteria criteria)
    : free(std::move(free)), freeCount(static_cast<int>(std::count(this->free.begin(), this->free.end(), 1))) {
    const LevMarqSchedule schedule(criteria);
    maxIterations = schedule.maxIterations;
    epsilon = schedule.epsilon;
}

// The free rows and columns of JtJ, the upper triangle mirrored into the lower one.
cv::Mat DenseLevMarq::freePart(cv::Mat const& JtJ) const {
    int const n = static_cast<int>(free.size());
    cv::Mat part(freeCount, freeCount, CV_64F);
    // With free = {1, 0, 1}, JtJ(0, 2) lands in part(0, 1) and row 1 is skipped.
    for (int i = 0, row = 0; i < n; ++i) {
        if (!free[i]) continue;
        for (int j = 0, column = 0; j < n; ++j)
            if (free[j]) part.at<double>(row, column++) = JtJ.at<double>(i, j);
        ++row;
    }
    cv::completeSymm(part, false);
    return part;
}

void DenseLevMarq::takeStep(cv::Mat const& JtJ, cv::Mat const& JtErr, int lambdaLg10,
                            std::vector<double> const& previous, std::vector<double>& parameters,
                            SolveStatistics& statistics) const {
    auto const start = Clock::now();
    double const lambda = LevMarqSchedule::lambda(lambdaLg10);
    cv::Mat damped = freePart(JtJ);
    cv::Mat gradient(freeCount, 1, CV_64F);
    for (int i = 0, row = 0; i < static_cast<int>(free.size()); ++i)
        if (free[i]) gradient.at<double>(row++) = JtErr.at<double>(i);
    // diag() is a view, so this scales `damped` in place; a lambda of 1e-3 multiplies the diagonal
    // by 1.001.
    damped.diag() *= 1. + lambda;
    cv::Mat step;
    cv::solve(damped, gradient, step, cv::DECOMP_SVD);
    ++statistics.denseSteps;

    // Starting from `previous` overwrites a rejected trial, and fixed parameters keep their old
    // value.
    for (size_t i = 0, row = 0; i < free.size(); ++i)
        parameters[i] = previous[i] - (free[i] ? step.at<double>(static_cast<int>(row++)) : 0);
    statistics.stepSeconds += secondsSince(start);
}

double DenseLevMarq::run(std::vector<double>& parameters, Evaluate const& evaluate, SolveStatistics& statistics) const {
    int const n = static_cast<int>(free.size());
    CV_Assert(static_cast<int>(parameters.size()) == n);
    cv::Mat JtJ(n, n, CV_64F), JtErr(n, 1, CV_64F);
    // A stop asked for is seen before every pass: between iterations and between trial steps.
    std::atomic<bool> const* const stopFlag = currentStopFlag();
    auto jacobianPass = [&] {
        pollStop(stopFlag);
        const auto start = Clock::now();
        JtJ.setTo(0);
        JtErr.setTo(0);
        const double error = evaluate(parameters, &JtJ, &JtErr);
        ++statistics.jacobianPasses;
        statistics.jacobianSeconds += secondsSince(start);
        return error;
    };
    auto residualPass = [&] {
        pollStop(stopFlag);
        const auto start = Clock::now();
        const double error = evaluate(parameters, nullptr, nullptr);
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
        takeStep(JtJ, JtErr, lambdaLg10, previous, parameters, statistics);
        error = residualPass();
        // The exponent rises only after a rejection. Once it passes 16 the loop ends with the last
        // trial still in place, and the finite test below decides.
        while (LevMarqSchedule::rejects(error, previousError) && ++lambdaLg10 <= LevMarqSchedule::MAX_LG10) {
            ++statistics.rejections;
            takeStep(JtJ, JtErr, lambdaLg10, previous, parameters, statistics);
            error = residualPass();
        }
        if (!std::isfinite(error)) {
            // Not even the most damped step leads anywhere finite: the previous point is the end.
            parameters = previous;
            return previousError;
        }
        // Accepted at once, -3 becomes -4; after one rejection it goes to -2 and back to -3.
        lambdaLg10 = std::max(lambdaLg10 - 1, LevMarqSchedule::MIN_LG10);
        // The counter is not reset here, so `statistics` must come in with zero iterations for the
        // limit to apply to this run alone. The comparison is strict, so an epsilon of 0 never
        // ends it.
        if (++statistics.iterations >= maxIterations || LevMarqSchedule::relativeChange(parameters, previous) < epsilon)
            break;
        error = jacobianPass();
    }
    return error;
}

cv::Mat DenseLevMarq::inverseDiagonal(cv::Mat const& JtJ) const {
    cv::Mat inverse;
    cv::invert(freePart(JtJ), inverse, cv::DECOMP_SVD);
    // The clone turns the strided view of the full inverse into a compact column.
    return inverse.diag().clone();
}

}  // namespace solver
