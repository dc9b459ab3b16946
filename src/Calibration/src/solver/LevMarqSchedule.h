#pragma once

#include <opencv2/core.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

namespace solver {

// What the two Levenberg-Marquardt solvers share: the damping as a power of ten (1e-3 at the
// start, within 1e-16..1e16), the criteria as the dense solver reads them, and its tests.
struct LevMarqSchedule {
    static constexpr int START_LG10 = -3;
    static constexpr int MIN_LG10 = -16;
    static constexpr int MAX_LG10 = 16;

    explicit LevMarqSchedule(cv::TermCriteria criteria)
        : maxIterations((criteria.type & cv::TermCriteria::COUNT) ? std::clamp(criteria.maxCount, 1, 1000) : 30),
          epsilon((criteria.type & cv::TermCriteria::EPS) ? std::max(criteria.epsilon, 0.0) : DBL_EPSILON) {}

    static double lambda(int lg10) { return std::exp(lg10 * std::log(10.0)); }

    // A trial point is kept unless it raised the sum of squares; one whose sum is not finite
    // (a step into a region where the projection breaks down) counts as raising it.
    static bool rejects(double error, double previousError) { return !std::isfinite(error) || error > previousError; }

    // ||a - b|| / (||b|| + DBL_EPSILON) over the whole parameter vector.
    static double relativeChange(std::vector<double> const& current, std::vector<double> const& previous) {
        const cv::Mat a(static_cast<int>(current.size()), 1, CV_64F, const_cast<double*>(current.data()));
        const cv::Mat b(static_cast<int>(previous.size()), 1, CV_64F, const_cast<double*>(previous.data()));
        return cv::norm(a, b, cv::NORM_RELATIVE | cv::NORM_L2);
    }

    int maxIterations;
    double epsilon;
};

}  // namespace solver
