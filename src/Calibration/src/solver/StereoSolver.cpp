/*
 * Fits one relative pose between two cameras, plus the first camera's pose in each view, to the
 * image points by least squares. stereoCalibrate normalises the inputs, takes start values from a
 * pose fit per view and camera, and lets ArrowLevMarq call StereoProblem::evaluate. These stages
 * share one parameter vector: entries 0 to 5 are the relative pose, then come six per view. A
 * view's residuals depend only on its own six and the shared six, so views are evaluated
 * separately and then summed. R, T, E and F are derived from the final vector.
 */
#include "StereoSolver.h"

#include "ArrowLevMarq.h"
#include "RationalProjection.h"
#include "SolveStop.h"
#include "ViewPoints.h"
#include "ViewWorkers.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

namespace solver {

namespace {

// The relative pose: rotation vector, then translation.
constexpr int RELATIVE = 6;

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Matrix3d = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;
using PoseJacobian = Eigen::Matrix<double, Eigen::Dynamic, 6>;  // column-major

// Only the first five distortion terms count without a model flag.
bool usesFiveTerms(int flags) {
    // The flags are compared as a whole set, not bit by bit: CALIB_FIX_INTRINSIC with only
    // CALIB_THIN_PRISM_MODEL, or with any further bit, reaches the error. CV_Error_ throws, so no
    // return value is needed after it.
    int const classic = cv::CALIB_FIX_INTRINSIC;
    int const rational = classic | cv::CALIB_RATIONAL_MODEL;
    int const full = rational | cv::CALIB_THIN_PRISM_MODEL | cv::CALIB_TILTED_MODEL;
    if (flags == classic) return true;
    if (flags == rational || flags == full) return false;
    CV_Error_(cv::Error::StsNotImplemented, ("Stereo calibration flags 0x%x are not supported", flags));
}

// A 3 x 3 matrix as given in double, anything else the identity.
cv::Mat cameraMatrixFrom(cv::Mat const& given) {
    cv::Mat K = cv::Mat::eye(3, 3, CV_64F);
    // An empty matrix is 0 x 0 and so leaves the identity. The conversion fills a matrix of our
    // own, so the caller's data is not shared.
    if (given.size() == K.size()) given.convertTo(K, CV_64F);
    return K;
}

// The distortion as 14 terms in a row, the given ones first, in double; a length no model has
// gives none.
cv::Mat distortionFrom(cv::Mat const& given, bool fiveTerms) {
    CV_Assert(static_cast<int>(given.total()) <= 14);
    cv::Mat distortion = cv::Mat::zeros(1, 14, CV_64F);
    int const length = static_cast<int>(given.total());
    bool const vector = given.rows == 1 || given.cols == 1;
    // The destination is a view with the right size and type, so convertTo writes through it into
    // `distortion` instead of allocating. Terms past the given length stay zero: five given terms
    // fill columns 0 to 4.
    if (vector && (length == 4 || length == 5 || length == 8 || length == 12 || length == 14))
        given.reshape(1, 1).convertTo(distortion.colRange(0, length), CV_64F);
    // Eight given terms without a model flag lose the last three here, so the solve and the
    // returned coefficients agree on five.
    if (fiveTerms) distortion.colRange(5, 14).setTo(0);
    return distortion;
}

// The distortion handed back: the five or the fourteen terms, as a column when the caller gave a
// column (one column), else as a row.
cv::Mat shapedLike(cv::Mat const& given, cv::Mat const& distortion, bool fiveTerms) {
    // The clone separates the result from the 14-term row. An empty input has no columns, so it
    // gets a row back.
    cv::Mat terms = distortion.colRange(0, fiveTerms ? 5 : 14).clone();
    return given.cols == 1 ? terms.reshape(1, terms.cols) : terms;
}

// Three consecutive parameters as a 3 x 1 header over the vector's own memory. Nothing is copied,
// so the result must not be written to, nor used after the vector is resized or destroyed.
cv::Mat rowRange(std::vector<double> const& parameters, int first) {
    return cv::Mat(3, 1, CV_64F, const_cast<double*>(&parameters[first]));
}

// Needs a continuous 3 x 3 CV_64F matrix, whose row order matches Matrix3d. The map owns nothing,
// so `m` must outlive it.
Eigen::Map<const Matrix3d> asEigen(cv::Mat const& m) { return Eigen::Map<const Matrix3d>(m.ptr<double>()); }

// One view's share of an evaluation.
struct StereoViewTerms {
    std::array<double, 2> sums{};  // first camera, second camera
    // Rows of `coupling` belong to the relative pose, columns to the view's pose. The first camera
    // does not depend on the relative pose, so only the second one fills the relative and coupling
    // terms. Without a Jacobian these all stay zero.
    Matrix6d relativeBlock = Matrix6d::Zero(), viewBlock = Matrix6d::Zero(), coupling = Matrix6d::Zero();
    Vector6d relativeGradient = Vector6d::Zero(), viewGradient = Vector6d::Zero();
};

// Holds the observations and fixed intrinsics of both cameras and evaluates them at any parameter
// vector. An evaluation changes none of the stored data, which lets the workers handle several
// views at once. `workers` is held by reference and must outlive the problem.
class StereoProblem {
public:
    StereoProblem(std::array<std::vector<ViewPoints>, 2> views, std::array<cv::Mat, 2> K,
                  std::array<cv::Mat, 2> distortion, ViewWorkers& workers)
        : views(std::move(views)), K(std::move(K)), distortion(std::move(distortion)), workers(workers) {
        for (int k = 0; k < 2; ++k) {
            // `this->` matters here: the parameters of the same names have been moved from and no
            // longer hold the matrices.
            double const* d = this->distortion[k].ptr<double>();
            intrinsics[k] = {this->K[k].at<double>(0, 0),
                             this->K[k].at<double>(1, 1),
                             this->K[k].at<double>(0, 2),
                             this->K[k].at<double>(1, 2),
                             d[0],
                             d[1],
                             d[2],
                             d[3],
                             d[4],
                             d[5],
                             d[6],
                             d[7]};
            // The intrinsics array has no place for K(0, 1), so a non-zero value there also sends
            // the camera to cv::projectPoints, as non-zero terms 8 to 13 do.
            withoutPrismOrTilt[k] =
                std::all_of(d + 8, d + 14, [](double term) { return term == 0; }) && this->K[k].at<double>(0, 1) == 0;
        }
    }

    // Both counts are read from the first camera, so the second must have the same views with the
    // same number of points; both lists are built from the same objectPoints.
    int viewCount() const { return static_cast<int>(views[0].size()); }
    int pointCount(int view) const { return views[0][view].count(); }

    // The sum of squared residuals of both cameras; the normal equations into `system` when it is
    // not null, and each view's sums, first camera then second, into `viewSums` when that is not
    // null. Views are evaluated apart and summed in their order.
    double evaluate(std::vector<double> const& parameters, ArrowSystem* system,
                    std::vector<std::array<double, 2>>* viewSums = nullptr) const {
        // Each task writes only its own element, so no lock is needed, and summing afterwards in
        // view order makes the rounding independent of how the threads were scheduled.
        std::vector<StereoViewTerms> terms(viewCount());
        workers.run(viewCount(), [&](int i) { terms[i] = evaluateView(i, parameters, system != nullptr); });
        double sum = 0;
        for (int i = 0; i < viewCount(); ++i) {
            // `viewSums` is indexed, not grown: it must already hold one entry per view.
            if (viewSums != nullptr) (*viewSums)[i] = terms[i].sums;
            sum += terms[i].sums[0];
            sum += terms[i].sums[1];
            if (system == nullptr) continue;
            // The global block and gradient gather all views by addition and so must be zero on
            // entry, while the per-view entries are simply overwritten.
            system->globalBlock += terms[i].relativeBlock;
            system->globalGradient += terms[i].relativeGradient;
            system->couplings[i] = terms[i].coupling;
            system->viewBlocks[i] = terms[i].viewBlock;
            system->viewGradients[i] = terms[i].viewGradient;
        }
        return sum;
    }

private:
    StereoViewTerms evaluateView(int i, std::vector<double> const& parameters, bool withJacobian) const {
        const cv::Mat relativeRotation = rowRange(parameters, 0), relativeTranslation = rowRange(parameters, 3);
        // View 2 has its rotation vector at 6 + 12 = 18 and its translation at 21.
        const cv::Mat rotation1 = rowRange(parameters, RELATIVE + 6 * i);
        const cv::Mat translation1 = rowRange(parameters, RELATIVE + 6 * i + 3);
        cv::Mat rotation2, translation2;
        cv::Mat dr3dr1, dr3dt1, dr3dr2, dr3dt2, dt3dr1, dt3dt1, dt3dr2, dt3dt2;
        if (withJacobian) {
            // The view's pose is applied first, then the relative one: R2 = R R1 and t2 = R t1 +
            // T. Swapping the pairs would describe a different rig and no longer match the start
            // values.
            cv::composeRT(rotation1, translation1, relativeRotation, relativeTranslation, rotation2, translation2,
                          dr3dr1, dr3dt1, dr3dr2, dr3dt2, dt3dr1, dt3dt1, dt3dr2, dt3dt2);
        } else {
            cv::composeRT(rotation1, translation1, relativeRotation, relativeTranslation, rotation2, translation2);
        }
        StereoViewTerms terms;
        std::vector<double> residuals;
        PoseJacobian J;
        for (int k = 0; k < 2; ++k) {
            cv::Mat const& rvec = k == 0 ? rotation1 : rotation2;
            cv::Mat const& tvec = k == 0 ? translation1 : translation2;
            terms.sums[k] = project(k, views[k][i], rvec, tvec, residuals, withJacobian ? &J : nullptr);
            if (!withJacobian) continue;

            // A map over `residuals`, which the next camera overwrites, so `e` must be used up
            // within this pass of the loop.
            const Eigen::Map<const Eigen::VectorXd> e(residuals.data(), static_cast<int>(residuals.size()));
            // The first camera sees the view's pose directly, so its Jacobian needs no chaining.
            if (k == 0) {
                terms.viewBlock.noalias() += J.transpose() * J;
                terms.viewGradient.noalias() += J.transpose() * e;
                continue;
            }
            // The second camera's pose is the composition: chain its derivatives to the view's
            // pose and to the relative pose.
            auto const byRotation = J.leftCols<3>();
            auto const byTranslation = J.rightCols<3>();
            PoseJacobian pose(J.rows(), 6), relative(J.rows(), 6);
            // The products with dr3dt1, dr3dt2 and dt3dr1 are left out because those derivatives
            // are zero: R2 depends on no translation, and t2 = R t1 + T does not depend on R1. The
            // relative rotation moves both R2 and t2, hence its two terms.
            pose.leftCols<3>().noalias() = byRotation * asEigen(dr3dr1);
            pose.rightCols<3>().noalias() = byTranslation * asEigen(dt3dt1);
            relative.leftCols<3>().noalias() = byRotation * asEigen(dr3dr2);
            relative.leftCols<3>().noalias() += byTranslation * asEigen(dt3dr2);
            relative.rightCols<3>().noalias() = byTranslation * asEigen(dt3dt2);
            // Plain assignment is enough for the relative and coupling terms, which get a single
            // contribution; the view's block must add to what the first camera left there.
            terms.relativeBlock.noalias() = relative.transpose() * relative;
            terms.relativeGradient.noalias() = relative.transpose() * e;
            terms.coupling.noalias() = relative.transpose() * pose;
            terms.viewBlock.noalias() += pose.transpose() * pose;
            terms.viewGradient.noalias() += pose.transpose() * e;
        }
        return terms;
    }

    // Camera k's residuals at the pose into `residuals` and, when J is not null, their
    // derivatives by the pose; returns their sum of squares. Without thin prism and tilt terms
    // the one-pass projection of our own, else cv::projectPoints.
    double project(int k, ViewPoints const& view, cv::Mat const& rvec, cv::Mat const& tvec,
                   std::vector<double>& residuals, PoseJacobian* J) const {
        int const rows = 2 * view.count();
        residuals.resize(rows);
        // projectRational writes through the raw pointer, so J must have its full size beforehand.
        if (J != nullptr) J->resize(rows, 6);
        if (withoutPrismOrTilt[k]) {
            double pose[6];
            for (int j = 0; j < 3; ++j) {
                pose[j] = rvec.at<double>(j);
                pose[3 + j] = tvec.at<double>(j);
            }
            // Zero free intrinsics leaves just the six pose columns, so the column-major output
            // fits J's storage exactly.
            return projectRational(view, intrinsics[k].data(), pose, 0, residuals.data(),
                                   J != nullptr ? J->data() : nullptr);
        }
        cv::Mat projected, jacobian;
        if (J != nullptr) {
            // OpenCV's Jacobian is stored by rows and has further columns for the intrinsics after
            // the six of the pose. The map takes the full width as its stride, then keeps the
            // first six.
            cv::projectPoints(view.object, rvec, tvec, K[k], distortion[k], projected, jacobian);
            *J = Eigen::Map<const RowMajorMatrix>(jacobian.ptr<double>(), rows, jacobian.cols).leftCols<6>();
        } else {
            cv::projectPoints(view.object, rvec, tvec, K[k], distortion[k], projected);
        }
        // This header lays n two-channel points over the 2n residuals, so subtract fills the
        // vector directly as long as its result has this size and type.
        cv::Mat difference(view.count(), 1, CV_64FC2, residuals.data());
        cv::subtract(projected, view.image, difference);
        return cv::norm(difference, cv::NORM_L2SQR);
    }

    std::array<std::vector<ViewPoints>, 2> views;
    std::array<cv::Mat, 2> K;
    std::array<cv::Mat, 2> distortion;
    std::array<std::array<double, 12>, 2> intrinsics;  // fx, fy, cx, cy, k1, k2, p1, p2, k3, k4, k5, k6
    std::array<bool, 2> withoutPrismOrTilt;            // the last six of the 14 terms are zero
    ViewWorkers& workers;
};

// The median of the values, the mean of the two middle ones for an even count.
double median(std::vector<double> values) {
    // Sorting works on a copy taken by value. The list must not be empty. For {1, 2, 4, 9} the
    // result is (2 + 4) / 2 = 3.
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

// Start values: each view's pose in each camera fitted with its intrinsics; the first camera's are
// the views' start poses, and each relative pose parameter the median of the views' ones.
std::vector<double> startParameters(std::array<std::vector<ViewPoints>, 2> const& views,
                                    std::array<cv::Mat, 2> const& K, std::array<cv::Mat, 2> const& distortion) {
    int const n = static_cast<int>(views[0].size());
    std::vector<double> parameters(RELATIVE + 6 * n, 0.0);
    std::array<std::vector<double>, RELATIVE> relative;
    for (int i = 0; i < n; ++i) {
        pollStop();
        std::array<cv::Mat, 2> rvec, tvec, rotation;
        for (int k = 0; k < 2; ++k) {
            // The `false` means that rvec and tvec hold no starting guess.
            cv::solvePnP(views[k][i].object, views[k][i].image, K[k], distortion[k], rvec[k], tvec[k], false,
                         cv::SOLVEPNP_ITERATIVE);
            cv::Rodrigues(rvec[k], rotation[k]);
        }
        for (int j = 0; j < 3; ++j) {
            parameters[RELATIVE + 6 * i + j] = rvec[0].at<double>(j);
            parameters[RELATIVE + 6 * i + 3 + j] = tvec[0].at<double>(j);
        }
        cv::Mat relativeRotation, relativeTranslation, relativeVector;
        // Solves evaluateView's composition for the relative pose: R = R2 R1ᵀ, then T = t2 - R t1.
        // With both rotations the identity, t1 = (0, 0, 10) and t2 = (-2, 0, 10) give T = (-2, 0,
        // 0).
        cv::gemm(rotation[1], rotation[0], 1, cv::noArray(), 0, relativeRotation, cv::GEMM_2_T);
        cv::gemm(relativeRotation, tvec[0], -1, tvec[1], 1, relativeTranslation);
        cv::Rodrigues(relativeRotation, relativeVector);
        for (int j = 0; j < 3; ++j) {
            relative[j].push_back(relativeVector.at<double>(j));
            relative[3 + j].push_back(relativeTranslation.at<double>(j));
        }
    }
    // Each component gets its own median, so a few badly fitted views barely shift the start. At
    // least one view is required.
    for (int j = 0; j < RELATIVE; ++j) parameters[j] = median(relative[j]);
    return parameters;
}

}  // namespace

double stereoCalibrate(std::vector<std::vector<cv::Point3f>> const& objectPoints,
                       std::vector<std::vector<cv::Point2f>> const& imagePoints1,
                       std::vector<std::vector<cv::Point2f>> const& imagePoints2, cv::Mat& cameraMatrix1,
                       cv::Mat& distCoeffs1, cv::Mat& cameraMatrix2, cv::Mat& distCoeffs2, cv::Size imageSize,
                       cv::Mat& R, cv::Mat& T, cv::Mat& E, cv::Mat& F, int flags, cv::TermCriteria criteria,
                       cv::Mat* perViewErrors, SolveStatistics* statistics) {
    (void)imageSize;  // the intrinsics are fixed: nothing depends on the image size
    using Clock = std::chrono::steady_clock;
    auto const start = Clock::now();
    SolveStatistics local;
    SolveStatistics& stats = statistics != nullptr ? *statistics : local;
    // Clears counts left from an earlier solve; the setup time at the end is also computed from
    // these fields.
    stats = SolveStatistics();

    // The matrices, R, T, E, F and perViewErrors are written only after the solve has returned, so
    // an exception from the flags, the checks or a stop leaves them as they were.
    bool const fiveTerms = usesFiveTerms(flags);
    const std::array<cv::Mat, 2> K = {cameraMatrixFrom(cameraMatrix1), cameraMatrixFrom(cameraMatrix2)};
    const std::array<cv::Mat, 2> distortion = {distortionFrom(distCoeffs1, fiveTerms),
                                               distortionFrom(distCoeffs2, fiveTerms)};
    checkViewLists(objectPoints, imagePoints1, &imagePoints2);
    std::array<std::vector<ViewPoints>, 2> views = {toViewPoints(objectPoints, imagePoints1),
                                                    toViewPoints(objectPoints, imagePoints2)};
    std::vector<double> parameters = startParameters(views, K, distortion);
    // Fewer than 8 views run on one thread.
    ViewWorkers workers(static_cast<int>(objectPoints.size()) >= 8 ? ViewWorkers::threadCount() : 1);
    const StereoProblem problem(std::move(views), K, distortion, workers);
    // `views` has been moved into the problem, so the count must come from there.
    int const n = problem.viewCount();

    const ArrowLevMarq levMarq(RELATIVE, RELATIVE, n, criteria);
    double const sum = levMarq.run(
        parameters,
        [&problem](std::vector<double> const& at, ArrowSystem* system) { return problem.evaluate(at, system); }, stats);

    int total = 0;
    for (int i = 0; i < n; ++i) total += problem.pointCount(i);
    // This extra evaluation bypasses the solver, so it adds to no pass count and its time ends up
    // in setupSeconds. Each entry covers one camera, hence the division by the view's point count
    // alone.
    if (perViewErrors != nullptr) {
        std::vector<std::array<double, 2>> viewSums(n);
        problem.evaluate(parameters, nullptr, &viewSums);
        perViewErrors->create(n, 2, CV_64F);
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < 2; ++k)
                perViewErrors->at<double>(i, k) = std::sqrt(viewSums[i][k] / problem.pointCount(i));
    }

    cv::Rodrigues(rowRange(parameters, 0), R);
    // Cloned because rowRange points into the local parameter vector.
    T = rowRange(parameters, 3).clone();
    double const* t = T.ptr<double>();
    // The matrix form of the cross product: `cross` times v equals T x v.
    const cv::Mat cross = (cv::Mat_<double>(3, 3) << 0, -t[2], t[1], t[2], 0, -t[0], -t[1], t[0], 0);
    cv::gemm(cross, R, 1, cv::noArray(), 0, E);
    cv::Mat inverse, transformed, unscaled;
    cv::invert(K[1], inverse, cv::DECOMP_LU);
    // GEMM_1_T transposes the inverse of the second camera matrix, giving K2⁻ᵀ E; the next product
    // appends K1⁻¹.
    cv::gemm(inverse, E, 1, cv::noArray(), 0, transformed, cv::GEMM_1_T);
    cv::invert(K[0], inverse, cv::DECOMP_LU);
    cv::gemm(transformed, inverse, 1, cv::noArray(), 0, unscaled);
    double const corner = unscaled.at<double>(2, 2);
    // A corner of exactly zero cannot be scaled to 1, so F then keeps its unscaled values.
    unscaled.convertTo(F, CV_64F, std::fabs(corner) > 0 ? 1.0 / corner : 1.0);

    cameraMatrix1 = K[0];
    cameraMatrix2 = K[1];
    // The old coefficients are read for their shape before the assignment replaces them.
    distCoeffs1 = shapedLike(distCoeffs1, distortion[0], fiveTerms);
    distCoeffs2 = shapedLike(distCoeffs2, distortion[1], fiveTerms);

    // Whatever the solver did not time as a pass or a step counts as setup.
    stats.setupSeconds = std::chrono::duration<double>(Clock::now() - start).count() - stats.jacobianSeconds -
                         stats.residualSeconds - stats.stepSeconds;
    // `total` counts one camera's points, so it is doubled. A sum of 250 over 500 points gives
    // sqrt(250 / 1000) = 0.5.
    return std::sqrt(sum / (2.0 * total));
}

}  // namespace solver
