#pragma once

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <vector>

namespace solver {

using Matrix6d = Eigen::Matrix<double, 6, 6>;
using Vector6d = Eigen::Matrix<double, 6, 1>;
// At most 18 global parameters: blocks of that bound live on the stack.
constexpr int MAX_GLOBALS = 18;
using CouplingBlock = Eigen::Matrix<double, Eigen::Dynamic, 6, Eigen::ColMajor, MAX_GLOBALS, 6>;

// Normal equations JᵀJ x = Jᵀe of a problem with a few shared (global) parameters and six
// parameters per view that only the view's own residuals depend on: JᵀJ is an arrow, a dense
// global block, one 6 x 6 block per view and the global-by-view coupling blocks.
//
// Steps and covariances are those of the whole (global + 6N)² system solved by a singular value
// decomposition that drops every singular value at or below 2·DBL_EPSILON times their sum, which
// is what the dense solve this replaces does. Eliminating the view blocks brings the cost from
// (global + 6N)³ down to N·global² + global³; the dropped directions are found on the reduced
// system, to first order the smallest ones of the whole.
class ArrowSystem {
public:
    ArrowSystem() = default;
    ArrowSystem(int globalCount, int viewCount);

    void setZero();

    int globalCount() const { return static_cast<int>(globalGradient.size()); }
    int viewCount() const { return static_cast<int>(viewBlocks.size()); }

    // How a solve went: through the reduced system or, where that cannot be formed, by the
    // dense decomposition of the whole; and how many directions fell under the cut.
    struct SolveReport {
        bool dense = false;
        int dropped = 0;
        // Whether a direction's eigenvalue lay within NEAR_CUT_FACTOR of the cut, on either side:
        // there the dense decomposition's rounding, not the data, decides whether it is dropped.
        bool nearCut = false;
    };
    static constexpr double NEAR_CUT_FACTOR = 10;

    // The damped step: the solution of the system whose diagonal is multiplied by (1 + lambda),
    // global part first, then view by view.
    SolveReport solveDamped(double lambda, Eigen::VectorXd& globalStep, std::vector<Vector6d>& viewSteps) const;

    // The diagonal of the pseudo-inverse of the undamped system, global part first, then view by view.
    Eigen::VectorXd inverseDiagonal() const;
    // The global block of the same pseudo-inverse: the globals' covariance, unscaled.
    Eigen::MatrixXd globalInverse() const;

    Eigen::MatrixXd globalBlock;           // global x global, symmetric
    Eigen::VectorXd globalGradient;        // global
    std::vector<Matrix6d> viewBlocks;      // per view
    std::vector<CouplingBlock> couplings;  // per view, global x 6
    std::vector<Vector6d> viewGradients;   // per view

private:
    struct Reduced;
    bool reduce(double lambda, Reduced& reduced, bool withViewInverses) const;
    cv::Mat denseMatrix(double lambda) const;
    double dampedTrace(double lambda) const;
};

}  // namespace solver
