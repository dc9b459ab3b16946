#include "CameraSolver.h"

#include "ArrowLevMarq.h"
#include "DenseLevMarq.h"
#include "RationalProjection.h"
#include "SolveStop.h"
#include "ViewPoints.h"
#include "ViewWorkers.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace solver {

namespace {

// fx, fy, cx, cy, then the 14 distortion terms.
constexpr int INTRINSICS = 18;

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct Model {
    int distortionTerms;  // of the projection and of the result
    int freeIntrinsics;   // a prefix of the 18
};

Model modelOf(int flags) {
    int const rational = cv::CALIB_RATIONAL_MODEL;
    int const full = cv::CALIB_RATIONAL_MODEL | cv::CALIB_THIN_PRISM_MODEL | cv::CALIB_TILTED_MODEL;
    if (flags == 0) return {5, 9};
    if (flags == rational) return {14, 12};
    if (flags == full) return {14, 18};
    CV_Error_(cv::Error::StsNotImplemented, ("Calibration flags 0x%x are not supported", flags));
}

// The camera matrix and distortion held in the first 18 parameters.
struct Intrinsics {
    cv::Matx33d K;
    cv::Mat distortion;

    Intrinsics(std::vector<double> const& parameters, int distortionTerms)
        : K(parameters[0], 0, parameters[2], 0, parameters[1], parameters[3], 0, 0, 1),
          distortion(1, distortionTerms, CV_64F) {
        for (int j = 0; j < distortionTerms; ++j) distortion.at<double>(j) = parameters[4 + j];
    }
};

// One view's share of an evaluation.
struct ViewTerms {
    double sum = 0;
    Eigen::MatrixXd normal;    // JᵀJ over the pose and the free intrinsics, in that order
    Eigen::VectorXd gradient;  // Jᵀe
};

class CameraProblem {
public:
    CameraProblem(std::vector<ViewPoints> views, Model model, ViewWorkers& workers)
        : views(std::move(views)), model(model), workers(workers) {}

    int viewCount() const { return static_cast<int>(views.size()); }
    int pointCount(int view) const { return views[view].count(); }

    // The sum of squared residuals; the normal equations into `system` when it is not null, and
    // each view's own sum into `viewSums` when that is not null. Views are evaluated apart and
    // summed in their order.
    double evaluate(std::vector<double> const& parameters, ArrowSystem* system,
                    std::vector<double>* viewSums = nullptr) const {
        std::vector<ViewTerms> terms(viewCount());
        workers.run(viewCount(), [&](int i) { terms[i] = evaluateView(i, parameters, system != nullptr); });

        int const p = model.freeIntrinsics;
        double sum = 0;
        for (int i = 0; i < viewCount(); ++i) {
            if (viewSums != nullptr) (*viewSums)[i] = terms[i].sum;
            sum += terms[i].sum;
            if (system == nullptr) continue;
            system->viewBlocks[i] = terms[i].normal.topLeftCorner<6, 6>();
            system->couplings[i] = terms[i].normal.bottomLeftCorner(p, 6);
            system->globalBlock += terms[i].normal.bottomRightCorner(p, p);
            system->viewGradients[i] = terms[i].gradient.head<6>();
            system->globalGradient += terms[i].gradient.tail(p);
        }
        return sum;
    }

    // The evaluation of the dense solver, product by product and in its order: per view the
    // residuals e (projection minus observation), the pose columns Je (2n x 6) and the 18
    // intrinsic columns Ji (2n x 18, those of terms the model lacks zero) of cv::projectPoints;
    // the intrinsic block of JtJ accumulates JiᵀJi, the view's block is JeᵀJe and its coupling
    // (upper part only) JiᵀJe; JtErr accumulates Jiᵀe and holds Jeᵀe per view. `residuals`, when
    // not null, receives every residual, view after view, and `viewSums` each view's sum.
    double evaluateDense(std::vector<double> const& parameters, cv::Mat* JtJ, cv::Mat* JtErr,
                         cv::Mat* residuals = nullptr, std::vector<double>* viewSums = nullptr) const {
        const Intrinsics intrinsics(parameters, model.distortionTerms);
        int const distortionColumns = model.distortionTerms;
        std::atomic<bool> const* const stopFlag = currentStopFlag();
        double sum = 0;
        for (int i = 0, first = 0; i < viewCount(); first += views[i].count(), ++i) {
            pollStop(stopFlag);
            ViewPoints const& view = views[i];
            int const n = view.count();
            const cv::Mat rvec(3, 1, CV_64F, const_cast<double*>(&parameters[INTRINSICS + 6 * i]));
            const cv::Mat tvec(3, 1, CV_64F, const_cast<double*>(&parameters[INTRINSICS + 6 * i + 3]));
            cv::Mat projected, jacobian;
            if (JtJ != nullptr) {
                cv::projectPoints(view.object, rvec, tvec, intrinsics.K, intrinsics.distortion, projected, jacobian);
            } else {
                cv::projectPoints(view.object, rvec, tvec, intrinsics.K, intrinsics.distortion, projected);
            }
            cv::Mat err(2 * n, 1, CV_64F);
            cv::Mat errPoints = err.reshape(2, n);
            cv::subtract(projected, view.image, errPoints);
            if (residuals != nullptr) errPoints.reshape(2, 1).copyTo(residuals->colRange(first, first + n));
            if (JtJ != nullptr) {
                cv::Mat Ji = cv::Mat::zeros(2 * n, INTRINSICS, CV_64F);
                jacobian.colRange(6, 10 + distortionColumns).copyTo(Ji.colRange(0, 4 + distortionColumns));
                const cv::Mat Je = jacobian.colRange(0, 6).clone();
                int const at = INTRINSICS + 6 * i;
                (*JtJ)(cv::Rect(0, 0, INTRINSICS, INTRINSICS)) += Ji.t() * Ji;
                (*JtJ)(cv::Rect(at, at, 6, 6)) = Je.t() * Je;
                (*JtJ)(cv::Rect(at, 0, 6, INTRINSICS)) = Ji.t() * Je;
                JtErr->rowRange(0, INTRINSICS) += Ji.t() * err;
                JtErr->rowRange(at, at + 6) = Je.t() * err;
            }
            double const viewSum = cv::norm(err, cv::NORM_L2SQR);
            if (viewSums != nullptr) (*viewSums)[i] = viewSum;
            sum += viewSum;
        }
        return sum;
    }

private:
    ViewTerms evaluateView(int i, std::vector<double> const& parameters, bool withJacobian) const {
        ViewPoints const& view = views[i];
        int const rows = 2 * view.count();
        int const columns = 6 + model.freeIntrinsics;
        double const* pose = &parameters[INTRINSICS + 6 * i];
        ViewTerms terms;
        std::vector<double> residuals(rows);
        Eigen::MatrixXd J;
        if (model.freeIntrinsics <= 12) {
            if (withJacobian) J.resize(rows, columns);
            terms.sum = projectRational(view, parameters.data(), pose, model.freeIntrinsics, residuals.data(),
                                        withJacobian ? J.data() : nullptr);
        } else {
            terms.sum = projectWithOpenCv(view, parameters, pose, residuals, withJacobian ? &J : nullptr);
        }
        if (!withJacobian) return terms;

        // Dot products of contiguous columns: at these sizes far quicker than a general product.
        const Eigen::Map<const Eigen::VectorXd> e(residuals.data(), rows);
        terms.normal.resize(columns, columns);
        terms.gradient.resize(columns);
        for (int a = 0; a < columns; ++a) {
            for (int b = a; b < columns; ++b) terms.normal(a, b) = terms.normal(b, a) = J.col(a).dot(J.col(b));
            terms.gradient(a) = J.col(a).dot(e);
        }
        return terms;
    }

    // The thin prism and tilt terms through cv::projectPoints, whose Jacobian columns are the
    // pose, then the 18 intrinsics.
    double projectWithOpenCv(ViewPoints const& view, std::vector<double> const& parameters, double const* pose,
                             std::vector<double>& residuals, Eigen::MatrixXd* J) const {
        const Intrinsics intrinsics(parameters, model.distortionTerms);
        const cv::Mat rvec(3, 1, CV_64F, const_cast<double*>(pose));
        const cv::Mat tvec(3, 1, CV_64F, const_cast<double*>(pose + 3));
        cv::Mat projected, jacobian;
        if (J != nullptr) {
            cv::projectPoints(view.object, rvec, tvec, intrinsics.K, intrinsics.distortion, projected, jacobian);
        } else {
            cv::projectPoints(view.object, rvec, tvec, intrinsics.K, intrinsics.distortion, projected);
        }
        cv::Mat difference(view.count(), 1, CV_64FC2, residuals.data());
        cv::subtract(projected, view.image, difference);
        if (J != nullptr) {
            const Eigen::Map<const RowMajorMatrix> all(jacobian.ptr<double>(), jacobian.rows, jacobian.cols);
            *J = all.leftCols(6 + model.freeIntrinsics);
        }
        return cv::norm(difference, cv::NORM_L2SQR);
    }

    std::vector<ViewPoints> views;
    Model model;
    ViewWorkers& workers;
};

// Below this many views a solve whose reduced steps came near the cut of weak directions is
// taken again by the dense solver's own steps, from the same start: there the per-view
// elimination, whose cut only approximates the dense decomposition's, was measured to end
// elsewhere on some inputs (random tilted views, see the README). The dense steps cost a
// millisecond or more each at these sizes; from this count on the reduced steps stay.
constexpr int DENSE_VIEW_LIMIT = 13;

// The checks the dense solver makes before it starts, with its messages.
void checkInput(std::vector<std::vector<cv::Point3f>> const& objectPoints,
                std::vector<std::vector<cv::Point2f>> const& imagePoints, cv::Size imageSize) {
    if (imageSize.width <= 0 || imageSize.height <= 0)
        CV_Error(cv::Error::StsOutOfRange, "image width and height must be positive");
    checkViewLists(objectPoints, imagePoints, nullptr);
    for (size_t i = 0; i < objectPoints.size(); ++i)
        if (objectPoints[i].size() < 4)
            CV_Error_(cv::Error::StsOutOfRange, ("The number of points in the view #%d is < 4", static_cast<int>(i)));

    std::vector<cv::Point3d> all;
    for (auto const& view : objectPoints) all.insert(all.end(), view.begin(), view.end());
    cv::Scalar mean, deviation;
    cv::meanStdDev(cv::Mat(all), mean, deviation);
    if (std::fabs(mean[2]) > 1e-5 || std::fabs(deviation[2]) > 1e-5)
        CV_Error(cv::Error::StsBadArg,
                 "For non-planar calibration rigs the initial intrinsic matrix must be specified");
}

// The target plane at z = 0 exactly.
std::vector<std::vector<cv::Point3f>> onPlane(std::vector<std::vector<cv::Point3f>> objectPoints) {
    for (auto& view : objectPoints)
        for (auto& point : view) point.z = 0;
    return objectPoints;
}

// Start values: the camera matrix from the views' homographies (independent fx and fy), no
// distortion, each view's pose fitted with that camera.
std::vector<double> startParameters(std::vector<std::vector<cv::Point3f>> const& planarObjectPoints,
                                    std::vector<std::vector<cv::Point2f>> const& imagePoints, cv::Size imageSize,
                                    std::vector<ViewPoints> const& views, Model model) {
    const cv::Mat K = cv::initCameraMatrix2D(planarObjectPoints, imagePoints, imageSize, 0.0);
    std::vector<double> parameters(INTRINSICS + 6 * views.size(), 0.0);
    parameters[0] = K.at<double>(0, 0);
    parameters[1] = K.at<double>(1, 1);
    parameters[2] = K.at<double>(0, 2);
    parameters[3] = K.at<double>(1, 2);
    const cv::Mat noDistortion = cv::Mat::zeros(1, model.distortionTerms, CV_64F);
    for (size_t i = 0; i < views.size(); ++i) {
        pollStop();
        cv::Mat rvec, tvec;
        cv::solvePnP(views[i].object, views[i].image, K, noDistortion, rvec, tvec, false, cv::SOLVEPNP_ITERATIVE);
        for (int k = 0; k < 3; ++k) {
            parameters[INTRINSICS + 6 * i + k] = rvec.at<double>(k);
            parameters[INTRINSICS + 6 * i + 3 + k] = tvec.at<double>(k);
        }
    }
    return parameters;
}

// Where a solve ended: the sum of squares there, the same sum over all residuals at once (as the
// dense solver forms it for the covariance), each view's sum, and the variances of the free
// parameters, intrinsics first, then view by view, from one more pass at the final point.
struct FinalPoint {
    double sum = 0;
    double residualSum = 0;
    std::vector<double> viewSums;
    Eigen::VectorXd variances;
};

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The solve by reduced steps, the per-view blocks eliminated.
FinalPoint solveReduced(CameraProblem const& problem, Model model, cv::TermCriteria criteria,
                        std::vector<double>& parameters, SolveStatistics& stats) {
    int const n = problem.viewCount();
    const ArrowLevMarq levMarq(INTRINSICS, model.freeIntrinsics, n, criteria);
    levMarq.run(
        parameters,
        [&problem](std::vector<double> const& at, ArrowSystem* system) { return problem.evaluate(at, system); }, stats);

    auto const finalStart = Clock::now();
    FinalPoint end;
    end.viewSums.resize(n);
    ArrowSystem system(model.freeIntrinsics, n);
    end.sum = end.residualSum = problem.evaluate(parameters, &system, &end.viewSums);
    ++stats.jacobianPasses;
    stats.jacobianSeconds += secondsSince(finalStart);
    end.variances = system.inverseDiagonal();
    return end;
}

// The solve by the dense solver's own steps, products and decompositions.
FinalPoint solveDense(CameraProblem const& problem, Model model, cv::TermCriteria criteria,
                      std::vector<double>& parameters, SolveStatistics& stats) {
    int const n = problem.viewCount();
    int const size = INTRINSICS + 6 * n;
    std::vector<uchar> free(size, 1);
    std::fill(free.begin() + model.freeIntrinsics, free.begin() + INTRINSICS, 0);
    const DenseLevMarq levMarq(free, criteria);
    levMarq.run(
        parameters,
        [&problem](std::vector<double> const& at, cv::Mat* JtJ, cv::Mat* JtErr) {
            return problem.evaluateDense(at, JtJ, JtErr);
        },
        stats);

    auto const finalStart = Clock::now();
    FinalPoint end;
    end.viewSums.resize(n);
    int total = 0;
    for (int i = 0; i < n; ++i) total += problem.pointCount(i);
    cv::Mat JtJ = cv::Mat::zeros(size, size, CV_64F), JtErr = cv::Mat::zeros(size, 1, CV_64F);
    cv::Mat residuals(1, total, CV_64FC2);
    end.sum = problem.evaluateDense(parameters, &JtJ, &JtErr, &residuals, &end.viewSums);
    end.residualSum = cv::norm(residuals, cv::NORM_L2SQR);
    ++stats.jacobianPasses;
    stats.jacobianSeconds += secondsSince(finalStart);
    const cv::Mat diagonal = levMarq.inverseDiagonal(JtJ);
    end.variances.resize(diagonal.rows);
    for (int j = 0; j < diagonal.rows; ++j) end.variances(j) = diagonal.at<double>(j);
    return end;
}

}  // namespace

double calibrateCamera(std::vector<std::vector<cv::Point3f>> const& objectPoints,
                       std::vector<std::vector<cv::Point2f>> const& imagePoints, cv::Size imageSize,
                       cv::Mat& cameraMatrix, cv::Mat& distCoeffs, cv::Mat& rvecs, cv::Mat& tvecs,
                       cv::Mat& stdDeviationsIntrinsics, cv::Mat& stdDeviationsExtrinsics, cv::Mat& perViewErrors,
                       int flags, cv::TermCriteria criteria, SolveStatistics* statistics) {
    auto const startTime = Clock::now();
    SolveStatistics local;
    SolveStatistics& stats = statistics != nullptr ? *statistics : local;
    stats = SolveStatistics();

    const Model model = modelOf(flags);
    checkInput(objectPoints, imagePoints, imageSize);
    auto const planarObjectPoints = onPlane(objectPoints);
    std::vector<ViewPoints> views = toViewPoints(planarObjectPoints, imagePoints);
    std::vector<double> parameters = startParameters(planarObjectPoints, imagePoints, imageSize, views, model);
    ViewWorkers workers(static_cast<int>(views.size()) >= 8 ? ViewWorkers::threadCount() : 1);
    const CameraProblem problem(std::move(views), model, workers);
    int const n = problem.viewCount();

    int total = 0;
    for (int i = 0; i < n; ++i) total += problem.pointCount(i);
    int const freeCount = model.freeIntrinsics + 6 * n;

    const std::vector<double> start = parameters;
    FinalPoint end = solveReduced(problem, model, criteria, parameters, stats);
    if (n < DENSE_VIEW_LIMIT && stats.nearCutSteps > 0) {
        SolveStatistics const reduced = stats;
        stats = SolveStatistics();
        stats.nearCutSteps = reduced.nearCutSteps;
        stats.discardedSeconds = reduced.jacobianSeconds + reduced.residualSeconds + reduced.stepSeconds;
        parameters = start;
        end = solveDense(problem, model, criteria, parameters, stats);
    }
    std::vector<double> const& viewSums = end.viewSums;
    double const sum = end.sum;
    Eigen::VectorXd const& variances = end.variances;

    perViewErrors.create(n, 1, CV_64F);
    for (int i = 0; i < n; ++i) perViewErrors.at<double>(i) = std::sqrt(viewSums[i] / problem.pointCount(i));

    // A variance the pseudo-inverse leaves at zero or below belongs to a direction the data do not
    // determine: its deviation is NaN, never 0.
    double const sigma2 = end.residualSum / (total - freeCount);
    auto deviation = [sigma2](double variance) {
        double const scaled = variance * sigma2;
        return scaled > 0 ? std::sqrt(scaled) : std::numeric_limits<double>::quiet_NaN();
    };
    stdDeviationsIntrinsics = cv::Mat::zeros(INTRINSICS, 1, CV_64F);
    for (int j = 0; j < model.freeIntrinsics; ++j) stdDeviationsIntrinsics.at<double>(j) = deviation(variances(j));
    stdDeviationsExtrinsics.create(6 * n, 1, CV_64F);
    for (int j = 0; j < 6 * n; ++j)
        stdDeviationsExtrinsics.at<double>(j) = deviation(variances(model.freeIntrinsics + j));

    const Intrinsics intrinsics(parameters, model.distortionTerms);
    cameraMatrix = cv::Mat(intrinsics.K, true);
    // As a column when the caller's matrix is one, else as a row.
    distCoeffs = distCoeffs.cols == 1 ? intrinsics.distortion.reshape(1, model.distortionTerms) : intrinsics.distortion;
    rvecs.create(n, 1, CV_64FC3);
    tvecs.create(n, 1, CV_64FC3);
    for (int i = 0; i < n; ++i) {
        double const* pose = &parameters[INTRINSICS + 6 * i];
        rvecs.at<cv::Vec3d>(i) = cv::Vec3d(pose[0], pose[1], pose[2]);
        tvecs.at<cv::Vec3d>(i) = cv::Vec3d(pose[3], pose[4], pose[5]);
    }

    stats.setupSeconds = secondsSince(startTime) - stats.jacobianSeconds - stats.residualSeconds - stats.stepSeconds -
                         stats.discardedSeconds;
    return std::sqrt(sum / total);
}

}  // namespace solver
