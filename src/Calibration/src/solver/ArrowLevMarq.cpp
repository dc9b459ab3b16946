#include "ArrowLevMarq.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>

namespace solver {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ||a - b|| / (||b|| + DBL_EPSILON), computed as the dense solver computes it.
double relativeChange(std::vector<double> const& current, std::vector<double> const& previous) {
    const cv::Mat a(static_cast<int>(current.size()), 1, CV_64F, const_cast<double*>(current.data()));
    const cv::Mat b(static_cast<int>(previous.size()), 1, CV_64F, const_cast<double*>(previous.data()));
    return cv::norm(a, b, cv::NORM_RELATIVE | cv::NORM_L2);
}

}  // namespace

ArrowLevMarq::ArrowLevMarq(int globalTotal, int freeGlobals, int viewCount, cv::TermCriteria criteria)
    : globalTotal(globalTotal), freeGlobals(freeGlobals), viewCount(viewCount) {
    maxIterations = (criteria.type & cv::TermCriteria::COUNT) ? std::clamp(criteria.maxCount, 1, 1000) : 30;
    epsilon = (criteria.type & cv::TermCriteria::EPS) ? std::max(criteria.epsilon, 0.0) : DBL_EPSILON;
}

void ArrowLevMarq::takeStep(ArrowSystem const& system, int lambdaLg10, std::vector<double> const& previous,
                            std::vector<double>& parameters, SolveStatistics& statistics) const {
    auto const start = Clock::now();
    double const lambda = std::exp(lambdaLg10 * std::log(10.0));
    Eigen::VectorXd globalStep;
    std::vector<Vector6d> viewSteps;
    const ArrowSystem::SolveReport report = system.solveDamped(lambda, globalStep, viewSteps);
    statistics.denseSteps += report.dense ? 1 : 0;
    statistics.droppedDirections += report.dropped;

    parameters = previous;
    for (int j = 0; j < freeGlobals; ++j) parameters[j] = previous[j] - globalStep(j);
    for (int i = 0; i < viewCount; ++i)
        for (int k = 0; k < 6; ++k) {
            const size_t index = globalTotal + 6 * i + k;
            parameters[index] = previous[index] - viewSteps[i](k);
        }
    statistics.stepSeconds += secondsSince(start);
}

double ArrowLevMarq::run(std::vector<double>& parameters, Evaluate const& evaluate, SolveStatistics& statistics) const {
    ArrowSystem system(freeGlobals, viewCount);
    auto jacobianPass = [&] {
        const auto start = Clock::now();
        system.setZero();
        const double error = evaluate(parameters, &system);
        ++statistics.jacobianPasses;
        statistics.jacobianSeconds += secondsSince(start);
        return error;
    };
    auto residualPass = [&] {
        const auto start = Clock::now();
        const double error = evaluate(parameters, nullptr);
        ++statistics.residualPasses;
        statistics.residualSeconds += secondsSince(start);
        return error;
    };

    int lambdaLg10 = -3;
    double error = jacobianPass();
    std::vector<double> previous;
    for (;;) {
        previous = parameters;
        double const previousError = error;
        takeStep(system, lambdaLg10, previous, parameters, statistics);
        error = residualPass();
        while (error > previousError && ++lambdaLg10 <= 16) {
            ++statistics.rejections;
            takeStep(system, lambdaLg10, previous, parameters, statistics);
            error = residualPass();
        }
        lambdaLg10 = std::max(lambdaLg10 - 1, -16);
        if (++statistics.iterations >= maxIterations || relativeChange(parameters, previous) < epsilon) break;
        error = jacobianPass();
    }
    return error;
}

}  // namespace solver
