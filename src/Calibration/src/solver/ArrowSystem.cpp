/*
 * Holds the normal equations of a least-squares problem as blocks: the globals, one 6 x 6 block
 * per view, and the couplings between them. Views are not coupled to each other, so reduce() can
 * eliminate them one by one and leave a small problem in the globals alone. The damped step and
 * both inverses are built from that reduction and its eigenpairs. When it fails, they assemble the
 * full matrix and use a singular value decomposition instead.
 */
#include "ArrowSystem.h"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <opencv2/core/eigen.hpp>

#include <cfloat>
#include <cmath>

namespace solver {

namespace {

// The dense decomposition keeps a singular value only above this share of their sum.
constexpr double CUT_SHARE = 2 * DBL_EPSILON;

using ViewProjection = Eigen::Matrix<double, 6, Eigen::Dynamic, Eigen::ColMajor, 6, MAX_GLOBALS>;

}  // namespace

// The system with the view blocks eliminated. With Yᵢ = Dᵢ⁻¹Bᵢᵀ, S = U - Σ BᵢYᵢ is the reduced
// matrix, r = g - Σ Yᵢᵀgᵢ its right-hand side, and W = I + Σ YᵢᵀYᵢ the metric in which the
// eigenvectors of S are those of the whole system to first order: a direction x of the global
// parameters extends to (x, -Y₁x, ..., -Y_Nx), of squared length xᵀWx.
struct ArrowSystem::Reduced {
    // One 6 x p block per view, with p the number of globals.
    std::vector<ViewProjection> Y;
    std::vector<Vector6d> viewSolutions;  // Dᵢ⁻¹gᵢ
    std::vector<Matrix6d> viewInverses;   // Dᵢ⁻¹, for the covariance only
    Eigen::MatrixXd S, W;
    Eigen::VectorXd r;
    // In the same order as the columns of eigenvectors.
    Eigen::VectorXd eigenvalues;
    Eigen::MatrixXd eigenvectors;  // W-orthonormal columns
};

ArrowSystem::ArrowSystem(int globalCount, int viewCount)
    : globalBlock(Eigen::MatrixXd::Zero(globalCount, globalCount)),
      globalGradient(Eigen::VectorXd::Zero(globalCount)),
      viewBlocks(viewCount, Matrix6d::Zero()),
      couplings(viewCount, CouplingBlock::Zero(globalCount, 6)),
      viewGradients(viewCount, Vector6d::Zero()) {
    // ViewProjection has room for at most MAX_GLOBALS columns.
    CV_Assert(globalCount <= MAX_GLOBALS);
}

// Clears the values but keeps the sizes, so one object serves all Jacobian passes of a solve.
void ArrowSystem::setZero() {
    globalBlock.setZero();
    globalGradient.setZero();
    for (Matrix6d& block : viewBlocks) block.setZero();
    for (CouplingBlock& coupling : couplings) coupling.setZero();
    for (Vector6d& gradient : viewGradients) gradient.setZero();
}

// For a symmetric matrix without negative eigenvalues the trace equals the sum of the singular
// values. That gives the dense decomposition's cut without decomposing anything. Damping scales
// the whole diagonal, hence the trace: 200 at lambda 0.5 becomes 300.
double ArrowSystem::dampedTrace(double lambda) const {
    double trace = globalBlock.trace();
    for (Matrix6d const& block : viewBlocks) trace += block.trace();
    return trace * (1 + lambda);
}

// False when a view block or the metric is not numerically positive definite.
bool ArrowSystem::reduce(double lambda, Reduced& reduced, bool withViewInverses) const {
    int const p = globalCount();
    int const n = viewCount();
    reduced.S = globalBlock;
    // Works on a copy, so the stored blocks stay undamped and a retry with another lambda starts
    // from the same values.
    reduced.S.diagonal() *= 1 + lambda;
    reduced.W = Eigen::MatrixXd::Identity(p, p);
    reduced.r = globalGradient;
    reduced.Y.resize(n);
    reduced.viewSolutions.resize(n);
    if (withViewInverses) reduced.viewInverses.resize(n);
    for (int i = 0; i < n; ++i) {
        Matrix6d damped = viewBlocks[i];
        damped.diagonal() *= 1 + lambda;
        const Eigen::LLT<Matrix6d> cholesky(damped);
        // A view block that is all zero, for instance, has no Cholesky factor and ends the
        // reduction here. The caller must then ignore the partly filled result.
        if (cholesky.info() != Eigen::Success) return false;
        reduced.Y[i] = cholesky.solve(couplings[i].transpose());
        reduced.viewSolutions[i] = cholesky.solve(viewGradients[i]);
        if (withViewInverses) reduced.viewInverses[i] = cholesky.solve(Matrix6d::Identity());
        // In scalars, with U = 4, B = 2, D = 2, g = 6 and view gradient 2: Y = 1, S = 4 - 2 = 2, W
        // = 1 + 1 = 2 and r = 6 - 2 = 4.
        reduced.S.noalias() -= couplings[i] * reduced.Y[i];
        reduced.W.noalias() += reduced.Y[i].transpose() * reduced.Y[i];
        reduced.r.noalias() -= reduced.Y[i].transpose() * viewGradients[i];
    }
    // Averaging with the transpose removes the asymmetry that rounding leaves. The eval() is
    // needed because the right side reads the matrix being assigned.
    reduced.S = (0.5 * (reduced.S + reduced.S.transpose())).eval();
    reduced.W = (0.5 * (reduced.W + reduced.W.transpose())).eval();
    // Without globals there is nothing to decompose, and the callers' loops over eigenpairs do not
    // run.
    if (p == 0) return true;

    // Solves Sφ = μWφ with φᵀWφ = 1. With that scaling the inverse of S is the sum of φφᵀ/μ, which
    // the callers build term by term.
    const Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> eigen(reduced.S, reduced.W);
    if (eigen.info() != Eigen::Success) return false;
    reduced.eigenvalues = eigen.eigenvalues();
    reduced.eigenvectors = eigen.eigenvectors();
    return true;
}

// Lays the globals out first and then six rows per view: 9 globals and 10 views give 69 x 69.
// Meant for the fallback, as its cost grows with the cube of that size.
cv::Mat ArrowSystem::denseMatrix(double lambda) const {
    int const p = globalCount();
    int const n = viewCount();
    Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(p + 6 * n, p + 6 * n);
    dense.topLeftCorner(p, p) = globalBlock;
    for (int i = 0; i < n; ++i) {
        dense.block<6, 6>(p + 6 * i, p + 6 * i) = viewBlocks[i];
        dense.block(0, p + 6 * i, p, 6) = couplings[i];
        dense.block(p + 6 * i, 0, 6, p) = couplings[i].transpose();
    }
    // Applied once after all blocks are in place, so it damps the global and view diagonals just
    // as reduce() does.
    dense.diagonal() *= 1 + lambda;
    cv::Mat matrix;
    cv::eigen2cv(dense, matrix);
    return matrix;
}

ArrowSystem::SolveReport ArrowSystem::solveDamped(double lambda, Eigen::VectorXd& globalStep,
                                                  std::vector<Vector6d>& viewSteps) const {
    int const p = globalCount();
    int const n = viewCount();
    SolveReport report;
    viewSteps.resize(n);
    Reduced reduced;
    if (!reduce(lambda, reduced, false)) {
        report.dense = true;
        Eigen::VectorXd gradient(p + 6 * n);
        gradient.head(p) = globalGradient;
        for (int i = 0; i < n; ++i) gradient.segment<6>(p + 6 * i) = viewGradients[i];
        cv::Mat rhs, solution;
        cv::eigen2cv(gradient, rhs);
        // The decomposition also copes with a singular matrix, where it yields the least-squares
        // solution of smallest length.
        cv::solve(denseMatrix(lambda), rhs, solution, cv::DECOMP_SVD);
        Eigen::VectorXd step;
        cv::cv2eigen(solution, step);
        globalStep = step.head(p);
        for (int i = 0; i < n; ++i) viewSteps[i] = step.segment<6>(p + 6 * i);
        return report;
    }

    double const cut = CUT_SHARE * dampedTrace(lambda);
    globalStep = Eigen::VectorXd::Zero(p);
    for (int k = 0; k < p; ++k) {
        double const mu = reduced.eigenvalues(k);
        // Marks a step whose keep-or-drop decision was close, on either side of the cut, so a
        // dropped direction can also be reported as near.
        if (std::abs(mu) > cut / NEAR_CUT_FACTOR && std::abs(mu) <= cut * NEAR_CUT_FACTOR) report.nearCut = true;
        // Compares the magnitude because rounding can turn a tiny eigenvalue negative. Dropping
        // the direction leaves the step without a component along it, instead of dividing by
        // almost zero.
        if (std::abs(mu) <= cut) {
            ++report.dropped;
            continue;
        }
        auto const direction = reduced.eigenvectors.col(k);
        globalStep += direction * (direction.dot(reduced.r) / mu);
    }
    // Back-substitution. In the scalar example of reduce() the global step is 4 / 2 = 2 and the
    // view step 2 / 2 - 1 * 2 = -1, which satisfies 4 * 2 + 2 * (-1) = 6.
    for (int i = 0; i < n; ++i) viewSteps[i] = reduced.viewSolutions[i] - reduced.Y[i] * globalStep;
    return report;
}

// Uses no damping, since lambda would shrink the result. Entries come in the order of
// denseMatrix(): globals first, then six per view.
Eigen::VectorXd ArrowSystem::inverseDiagonal() const {
    int const p = globalCount();
    int const n = viewCount();
    Eigen::VectorXd diagonal(p + 6 * n);
    Reduced reduced;
    if (!reduce(0.0, reduced, true)) {
        cv::Mat inverse;
        cv::invert(denseMatrix(0.0), inverse, cv::DECOMP_SVD);
        for (int j = 0; j < p + 6 * n; ++j) diagonal(j) = inverse.at<double>(j, j);
        return diagonal;
    }

    // The intrinsic block of the pseudo-inverse is S⁺ = Σ φφᵀ/μ over the kept pairs; a view's
    // block is Dᵢ⁻¹ + Yᵢ S⁺ Yᵢᵀ.
    double const cut = CUT_SHARE * dampedTrace(0.0);
    Eigen::MatrixXd pseudoInverse = Eigen::MatrixXd::Zero(p, p);
    for (int k = 0; k < p; ++k) {
        double const mu = reduced.eigenvalues(k);
        if (std::abs(mu) <= cut) continue;
        auto const direction = reduced.eigenvectors.col(k);
        pseudoInverse.noalias() += direction * direction.transpose() / mu;
    }
    diagonal.head(p) = pseudoInverse.diagonal();
    for (int i = 0; i < n; ++i) {
        // Row-wise dot products give just the diagonal of Yᵢ S⁺ Yᵢᵀ, without forming the 6 x 6
        // product. In the scalar example this is 1/2 + 1 * 1/2 * 1 = 1, the matching entry of the
        // full inverse.
        const ViewProjection projected = reduced.Y[i] * pseudoInverse;
        for (int j = 0; j < 6; ++j)
            diagonal(p + 6 * i + j) = reduced.viewInverses[i](j, j) + projected.row(j).dot(reduced.Y[i].row(j));
    }
    return diagonal;
}

// Returns the globals' block of the whole system's inverse, not the inverse of globalBlock: the
// uncertainty of the views is included through S. In the scalar example that is 1/2 rather than
// 1/4.
Eigen::MatrixXd ArrowSystem::globalInverse() const {
    int const p = globalCount();
    Reduced reduced;
    if (!reduce(0.0, reduced, false)) {
        cv::Mat inverse;
        cv::invert(denseMatrix(0.0), inverse, cv::DECOMP_SVD);
        Eigen::MatrixXd block(p, p);
        for (int a = 0; a < p; ++a)
            for (int b = 0; b < p; ++b) block(a, b) = inverse.at<double>(a, b);
        return block;
    }
    double const cut = CUT_SHARE * dampedTrace(0.0);
    Eigen::MatrixXd pseudoInverse = Eigen::MatrixXd::Zero(p, p);
    for (int k = 0; k < p; ++k) {
        double const mu = reduced.eigenvalues(k);
        // Same cut as in inverseDiagonal(), so the diagonal here agrees with that method's first p
        // entries.
        if (std::abs(mu) <= cut) continue;
        auto const direction = reduced.eigenvectors.col(k);
        pseudoInverse.noalias() += direction * direction.transpose() / mu;
    }
    return pseudoInverse;
}

}  // namespace solver
