/*
 * Calibrates a camera together with small departures of its target from a flat sheet: a bow along
 * x, a bow along y and a stretch of y. A flat calibration supplies the start values, then
 * ArrowLevMarq refines intrinsics, shape and view poses in one parameter vector. At each
 * evaluation ShapeProblem bends the nominal points, projects them and derives the shape's
 * derivatives from those by translation. The two public functions share one solve and differ in
 * whether the shape is solved or held at given values.
 */
#include "TargetShapeSolver.h"

#include "ArrowLevMarq.h"
#include "CameraSolver.h"
#include "RationalProjection.h"
#include "ViewPoints.h"
#include "ViewWorkers.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace solver {

namespace {

// Four camera matrix terms and fourteen distortion terms, whichever model is solved.
constexpr int INTRINSICS = 18;
constexpr int SHAPE_TERMS = 3;

// The middle of the points and half their extent along x and y.
struct Extent {
    double middleX = 0, middleY = 0, halfX = 1, halfY = 1;

    explicit Extent(std::vector<cv::Point3d> const& points) {
        // Without points the defaults stay, and their half extents of 1 keep the lifts free of a
        // division by zero.
        if (points.empty()) return;
        double left = points[0].x, right = left, top = points[0].y, bottom = top;
        for (cv::Point3d const& p : points) {
            left = std::min(left, p.x);
            right = std::max(right, p.x);
            top = std::min(top, p.y);
            bottom = std::max(bottom, p.y);
        }
        middleX = (left + right) / 2;
        middleY = (top + bottom) / 2;
        // Points that all share one x would give a zero extent; using 1 makes their xi zero, so
        // the whole line is lifted by the full bow.
        halfX = right > left ? (right - left) / 2 : 1;
        halfY = bottom > top ? (bottom - top) / 2 : 1;
    }

    // How far the bows lift a nominal point, per unit of bowX and of bowY.
    double liftX(cv::Point3d const& p) const {
        // xi runs from -1 at one edge to 1 at the other, so the lift is 1 in the middle and 0 at
        // both edges. For x from 0 to 200, a point at 150 has xi = 0.5 and lift 0.75.
        double const xi = (p.x - middleX) / halfX;
        return 1 - xi * xi;
    }
    double liftY(cv::Point3d const& p) const {
        double const eta = (p.y - middleY) / halfY;
        return 1 - eta * eta;
    }
};

std::vector<cv::Point3d> toDouble(std::vector<cv::Point3f> const& points) {
    return std::vector<cv::Point3d>(points.begin(), points.end());
}

// Globals: the p free intrinsics, the three shape terms, then the intrinsics the model keeps
// fixed (zero); six pose terms a view after them. A held shape is not free: its terms keep their
// values, as the fixed intrinsics do.
class ShapeProblem {
public:
    ShapeProblem(std::vector<std::vector<cv::Point3d>> nominal, std::vector<ViewPoints> views, int freeIntrinsics,
                 bool holdShape, ViewWorkers& workers)
        : nominal(std::move(nominal)),
          views(std::move(views)),
          freeIntrinsics(freeIntrinsics),
          freeShapeTerms(holdShape ? 0 : SHAPE_TERMS),
          workers(workers) {}

    int viewCount() const { return static_cast<int>(views.size()); }
    int pointCount(int view) const { return views[view].count(); }
    // The length of the global part of the parameter vector, which does not depend on what is
    // free. The classic model has 21 globals, of which 12 are free, or 9 with a held shape.
    int globals() const { return INTRINSICS + SHAPE_TERMS; }
    int freeGlobals() const { return freeIntrinsics + freeShapeTerms; }

    std::vector<double> intrinsicsOf(std::vector<double> const& parameters) const {
        std::vector<double> intrinsics(INTRINSICS);
        // The shape terms sit between the free and the fixed intrinsics, so the fixed ones are
        // read three places further on. In the classic model intrinsic 8 is parameter 8, but
        // intrinsic 9 is parameter 12.
        for (int j = 0; j < freeIntrinsics; ++j) intrinsics[j] = parameters[j];
        for (int j = freeIntrinsics; j < INTRINSICS; ++j) intrinsics[j] = parameters[j + SHAPE_TERMS];
        return intrinsics;
    }
    // Copies the three terms only; deviations and covariance are left as a new TargetShape has
    // them.
    TargetShape shapeOf(std::vector<double> const& parameters) const {
        TargetShape shape;
        shape.bowX = parameters[freeIntrinsics];
        shape.bowY = parameters[freeIntrinsics + 1];
        shape.scaleY = parameters[freeIntrinsics + 2];
        return shape;
    }

    double evaluate(std::vector<double> const& parameters, ArrowSystem* system,
                    std::vector<double>* viewSums = nullptr) const {
        struct Terms {
            double sum = 0;
            Eigen::MatrixXd normal;
            Eigen::VectorXd gradient;
        };
        // One slot per view, written by that view's task alone and summed afterwards in view
        // order, so the result does not hinge on the workers' timing.
        std::vector<Terms> terms(viewCount());
        const std::vector<double> intrinsics = intrinsicsOf(parameters);
        const TargetShape shape = shapeOf(parameters);
        int const p = freeGlobals();
        workers.run(viewCount(), [&](int i) {
            ViewPoints view = views[i];
            const std::vector<cv::Point3d> shaped = TargetShape::apply(shape, nominal[i]);
            // Only the local copy of the view gets a new object matrix; views[i] keeps the flat
            // points, which other evaluations start from. The `true` makes the matrix own its
            // data.
            view.object = cv::Mat(shaped, true);
            int const n = view.count();
            int const rows = 2 * n;
            int const columns = 6 + p;
            // The poses start after all globals, fixed ones included, so the offset must be
            // globals() and not freeGlobals().
            double const* pose = &parameters[globals() + 6 * i];
            std::vector<double> residuals(rows);
            Eigen::MatrixXd J;
            // The columns are six pose terms, the free intrinsics, then the free shape terms.
            // projectRational fills all but the shape's columns, which hold no defined values
            // until the loop below sets them.
            if (system != nullptr) J.resize(rows, columns);
            terms[i].sum = projectRational(view, intrinsics.data(), pose, freeIntrinsics, residuals.data(),
                                           system != nullptr ? J.data() : nullptr);
            if (system == nullptr) return;

            // The shape's columns: the residual moves with a point on the sheet as with the
            // translation, turned into the sheet's axes.
            cv::Matx33d R;
            cv::Rodrigues(cv::Vec3d(pose[0], pose[1], pose[2]), R);
            // Built from the same nominal points that TargetShape::apply uses; another extent
            // would give derivatives that do not match the bent points.
            const Extent extent(nominal[i]);
            for (int k = 0; k < n && freeShapeTerms > 0; ++k) {
                cv::Point3d const& point = nominal[i][k];
                // How the point moves in the camera frame per unit of each term: the bows push it
                // along the sheet's normal by its lift, and scaleY moves it along the sheet's y
                // axis by its nominal y.
                const cv::Vec3d along[SHAPE_TERMS] = {
                    R * cv::Vec3d(0, 0, extent.liftX(point)),
                    R * cv::Vec3d(0, 0, extent.liftY(point)),
                    R * cv::Vec3d(0, point.y, 0),
                };
                for (int row = 2 * k; row <= 2 * k + 1; ++row)
                    for (int s = 0; s < SHAPE_TERMS; ++s)
                        J(row, 6 + freeIntrinsics + s) =
                            J(row, 3) * along[s][0] + J(row, 4) * along[s][1] + J(row, 5) * along[s][2];
            }
            const Eigen::Map<const Eigen::VectorXd> e(residuals.data(), rows);
            terms[i].normal.resize(columns, columns);
            terms[i].gradient.resize(columns);
            for (int a = 0; a < columns; ++a) {
                // Only pairs with b >= a are computed, and each product is stored on both sides of
                // the diagonal, so any corner block can be cut out below.
                for (int b = a; b < columns; ++b)
                    terms[i].normal(a, b) = terms[i].normal(b, a) = J.col(a).dot(J.col(b));
                terms[i].gradient(a) = J.col(a).dot(e);
            }
        });

        double sum = 0;
        for (int i = 0; i < viewCount(); ++i) {
            if (viewSums != nullptr) (*viewSums)[i] = terms[i].sum;
            sum += terms[i].sum;
            if (system == nullptr) continue;
            // Pose terms come first in each view's matrix and globals after them, so the bottom
            // left block has globals as rows and pose terms as columns.
            system->viewBlocks[i] = terms[i].normal.topLeftCorner<6, 6>();
            system->couplings[i] = terms[i].normal.bottomLeftCorner(p, 6);
            // Every view adds to the same global block and gradient, which must therefore be zero
            // on entry; the view's own blocks are simply assigned.
            system->globalBlock += terms[i].normal.bottomRightCorner(p, p);
            system->viewGradients[i] = terms[i].gradient.head<6>();
            system->globalGradient += terms[i].gradient.tail(p);
        }
        return sum;
    }

private:
    std::vector<std::vector<cv::Point3d>> nominal;
    std::vector<ViewPoints> views;
    int freeIntrinsics;
    int freeShapeTerms;
    ViewWorkers& workers;
};

}  // namespace

// Bends the points in their given order. The bows are measured against the extent of exactly these
// points, so a subset of a target would be bent differently from the whole. A shape of zeros
// returns the points unchanged.
std::vector<cv::Point3d> TargetShape::apply(TargetShape const& shape, std::vector<cv::Point3d> const& points) {
    const Extent extent(points);
    std::vector<cv::Point3d> shaped;
    shaped.reserve(points.size());
    for (cv::Point3d const& p : points) {
        // The stretch is relative: scaleY = 0.01 moves y = 100 to 101. The lifts use the nominal
        // point, before the stretch.
        shaped.emplace_back(p.x, (1 + shape.scaleY) * p.y,
                            p.z + shape.bowX * extent.liftX(p) + shape.bowY * extent.liftY(p));
    }
    return shaped;
}

namespace {

// The shaped solve; with `holdShape` the shape comes in and keeps its values, else it is solved from
// the flat sheet.
double solveWithShape(std::vector<std::vector<cv::Point3f>> const& objectPoints,
                      std::vector<std::vector<cv::Point2f>> const& imagePoints, cv::Size imageSize,
                      cv::Mat& cameraMatrix, cv::Mat& distCoeffs, cv::Mat& rvecs, cv::Mat& tvecs,
                      cv::Mat& stdDeviationsIntrinsics, cv::Mat& stdDeviationsExtrinsics, cv::Mat& perViewErrors,
                      int flags, cv::TermCriteria criteria, TargetShape& shape, bool holdShape, double& flatSum,
                      double& sum, SolveStatistics* statistics) {
    int freeIntrinsics = 0;
    // Nine covers fx, fy, cx, cy, k1, k2, p1, p2, k3; twelve adds k4, k5, k6. These are leading
    // runs of the intrinsics, as projectRational requires.
    if (flags == 0)
        freeIntrinsics = 9;
    else if (flags == cv::CALIB_RATIONAL_MODEL)
        freeIntrinsics = 12;
    else
        CV_Error_(cv::Error::StsNotImplemented,
                  ("The target's shape is solved with the classic and rational models only (flags 0x%x)", flags));
    int const distortionTerms = flags == 0 ? 5 : 14;

    // The flat solve first: it checks the input and gives the start.
    cv::Mat K, dist, flatRvecs, flatTvecs, flatStdIntrinsics, flatStdExtrinsics, flatPerView;
    // Works on local matrices, so the caller's camera matrix and distortion are not used as a
    // start and stay untouched if this solve throws.
    double const flatRms = calibrateCamera(objectPoints, imagePoints, imageSize, K, dist, flatRvecs, flatTvecs,
                                           flatStdIntrinsics, flatStdExtrinsics, flatPerView, flags, criteria);
    int const n = static_cast<int>(objectPoints.size());
    int total = 0;
    for (auto const& view : imagePoints) total += static_cast<int>(view.size());
    // Undoes the root mean square: an RMS of 0.3 over 500 points comes back as a sum of 45,
    // comparable with the shaped solve's `sum`.
    flatSum = flatRms * flatRms * total;

    std::vector<std::vector<cv::Point3d>> nominal;
    std::vector<std::vector<cv::Point3f>> planar = objectPoints;
    // The nominal sheet is made flat, so that the bows alone account for any height.
    for (auto& view : planar)
        for (auto& point : view) point.z = 0;
    for (auto const& view : planar) nominal.push_back(toDouble(view));
    ViewWorkers workers(n >= 8 ? ViewWorkers::threadCount() : 1);
    const ShapeProblem problem(nominal, toViewPoints(planar, imagePoints), freeIntrinsics, holdShape, workers);

    // The zeros are also the start of a shape that is to be solved: no bow and no stretch.
    std::vector<double> parameters(problem.globals() + 6 * n, 0.0);
    double const start[INTRINSICS] = {K.at<double>(0, 0), K.at<double>(1, 1), K.at<double>(0, 2), K.at<double>(1, 2)};
    for (int j = 0; j < 4; ++j) parameters[j] = start[j];
    for (int j = 0; j < distortionTerms; ++j) {
        double const value = dist.at<double>(j);
        // A free term goes in front of the shape, a fixed one behind it. In the rational model j =
        // 7 lands at 11, whereas j = 8 skips the shape at 12 to 14 and lands at 15.
        if (4 + j < freeIntrinsics)
            parameters[4 + j] = value;
        else
            parameters[4 + j + SHAPE_TERMS] = value;
    }
    if (holdShape) {
        parameters[freeIntrinsics] = shape.bowX;
        parameters[freeIntrinsics + 1] = shape.bowY;
        parameters[freeIntrinsics + 2] = shape.scaleY;
    }
    for (int i = 0; i < n; ++i) {
        const cv::Vec3d r = flatRvecs.at<cv::Vec3d>(i), t = flatTvecs.at<cv::Vec3d>(i);
        for (int k = 0; k < 3; ++k) {
            parameters[problem.globals() + 6 * i + k] = r[k];
            parameters[problem.globals() + 6 * i + 3 + k] = t[k];
        }
    }

    SolveStatistics local;
    SolveStatistics& stats = statistics != nullptr ? *statistics : local;
    stats = SolveStatistics();
    // Parameters from freeGlobals() up to globals() are held fixed. A held shape starts right at
    // that border, which is how it keeps its values.
    const ArrowLevMarq levMarq(problem.globals(), problem.freeGlobals(), n, criteria);
    levMarq.run(
        parameters,
        [&problem](std::vector<double> const& at, ArrowSystem* system) { return problem.evaluate(at, system); }, stats);

    std::vector<double> viewSums(n);
    // A fresh system is filled at the final point, so that deviations, view errors and `sum` all
    // belong to the parameters handed back.
    ArrowSystem system(problem.freeGlobals(), n);
    sum = problem.evaluate(parameters, &system, &viewSums);
    const Eigen::VectorXd variances = system.inverseDiagonal();

    perViewErrors.create(n, 1, CV_64F);
    for (int i = 0; i < n; ++i) perViewErrors.at<double>(i) = std::sqrt(viewSums[i] / problem.pointCount(i));
    int const freeCount = problem.freeGlobals() + 6 * n;
    // The same scaling as the flat solve's deviations.
    double const sigma2 = sum / (total - freeCount);
    auto deviation = [sigma2](double variance) {
        double const scaled = variance * sigma2;
        // A scaled variance that is zero or negative, as with fewer points than free parameters,
        // becomes NaN and cannot be mistaken for a perfect fit.
        return scaled > 0 ? std::sqrt(scaled) : std::numeric_limits<double>::quiet_NaN();
    };
    // Fixed intrinsics keep a deviation of 0, which sets them apart from a free one whose
    // deviation is NaN.
    stdDeviationsIntrinsics = cv::Mat::zeros(INTRINSICS, 1, CV_64F);
    for (int j = 0; j < freeIntrinsics; ++j) stdDeviationsIntrinsics.at<double>(j) = deviation(variances(j));
    stdDeviationsExtrinsics.create(6 * n, 1, CV_64F);
    // The variances list the free globals first and then six per view, so the offset here is
    // freeGlobals(), unlike in the parameter vector.
    for (int j = 0; j < 6 * n; ++j)
        stdDeviationsExtrinsics.at<double>(j) = deviation(variances(problem.freeGlobals() + j));

    const std::vector<double> intrinsics = problem.intrinsicsOf(parameters);
    shape = problem.shapeOf(parameters);
    // A held shape has no columns in the system, so there are no variances to read for it.
    if (!holdShape) {
        for (int s = 0; s < SHAPE_TERMS; ++s) shape.deviations[s] = deviation(variances(freeIntrinsics + s));
        // The shape's 3 x 3 block begins at freeIntrinsics on both axes and is stored row by row,
        // scaled by sigma2 like the deviations.
        const Eigen::MatrixXd globalCovariance = system.globalInverse();
        for (int a = 0; a < SHAPE_TERMS; ++a)
            for (int b = 0; b < SHAPE_TERMS; ++b)
                shape.covariance[3 * a + b] = sigma2 * globalCovariance(freeIntrinsics + a, freeIntrinsics + b);
    }
    cameraMatrix =
        (cv::Mat_<double>(3, 3) << intrinsics[0], 0, intrinsics[2], 0, intrinsics[1], intrinsics[3], 0, 0, 1);
    cv::Mat row(1, distortionTerms, CV_64F);
    for (int j = 0; j < distortionTerms; ++j) row.at<double>(j) = intrinsics[4 + j];
    // Reads the caller's matrix for its shape before replacing it: a single column comes back as a
    // column, anything else, an empty one included, as a row.
    distCoeffs = distCoeffs.cols == 1 ? row.reshape(1, distortionTerms) : row;
    rvecs.create(n, 1, CV_64FC3);
    tvecs.create(n, 1, CV_64FC3);
    for (int i = 0; i < n; ++i) {
        double const* pose = &parameters[problem.globals() + 6 * i];
        rvecs.at<cv::Vec3d>(i) = cv::Vec3d(pose[0], pose[1], pose[2]);
        tvecs.at<cv::Vec3d>(i) = cv::Vec3d(pose[3], pose[4], pose[5]);
    }
    return std::sqrt(sum / total);
}

}  // namespace

double calibrateCameraWithShape(std::vector<std::vector<cv::Point3f>> const& objectPoints,
                                std::vector<std::vector<cv::Point2f>> const& imagePoints, cv::Size imageSize,
                                cv::Mat& cameraMatrix, cv::Mat& distCoeffs, cv::Mat& rvecs, cv::Mat& tvecs,
                                cv::Mat& stdDeviationsIntrinsics, cv::Mat& stdDeviationsExtrinsics,
                                cv::Mat& perViewErrors, int flags, cv::TermCriteria criteria, TargetShape& shape,
                                double& flatSum, double& sum, SolveStatistics* statistics) {
    // The values `shape` has on entry are not read here; the solved terms, deviations and
    // covariance replace them.
    return solveWithShape(objectPoints, imagePoints, imageSize, cameraMatrix, distCoeffs, rvecs, tvecs,
                          stdDeviationsIntrinsics, stdDeviationsExtrinsics, perViewErrors, flags, criteria, shape,
                          false, flatSum, sum, statistics);
}

double calibrateCameraOnShape(std::vector<std::vector<cv::Point3f>> const& objectPoints,
                              std::vector<std::vector<cv::Point2f>> const& imagePoints, cv::Size imageSize,
                              cv::Mat& cameraMatrix, cv::Mat& distCoeffs, cv::Mat& rvecs, cv::Mat& tvecs,
                              cv::Mat& stdDeviationsIntrinsics, cv::Mat& stdDeviationsExtrinsics,
                              cv::Mat& perViewErrors, int flags, cv::TermCriteria criteria, TargetShape const& shape,
                              SolveStatistics* statistics) {
    // The solve writes back to its shape argument, so it gets a copy and the caller's const shape
    // stays as it was. The two sums are required by the shared function and dropped here.
    TargetShape held = shape;
    double flatSum = 0, sum = 0;
    return solveWithShape(objectPoints, imagePoints, imageSize, cameraMatrix, distCoeffs, rvecs, tvecs,
                          stdDeviationsIntrinsics, stdDeviationsExtrinsics, perViewErrors, flags, criteria, held, true,
                          flatSum, sum, statistics);
}

}  // namespace solver
