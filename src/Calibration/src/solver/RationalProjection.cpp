/*
 * Turns one view's target points into residuals against the observed image points and, on request,
 * into their derivatives by pose and intrinsics. Each point runs through rotation, translation,
 * perspective division, distortion and camera matrix, and the derivatives follow the same path by
 * the chain rule, reusing its intermediate values. No state is kept between calls, so concurrent
 * calls do not disturb one another as long as their output buffers differ.
 */
#include "RationalProjection.h"

#include <opencv2/calib3d.hpp>

namespace solver {

double projectRational(ViewPoints const& view, double const* intrinsics, double const* pose, int freeIntrinsics,
                       double* residuals, double* jacobian) {
    double const fx = intrinsics[0], fy = intrinsics[1], cx = intrinsics[2], cy = intrinsics[3];
    double const k1 = intrinsics[4], k2 = intrinsics[5], p1 = intrinsics[6], p2 = intrinsics[7];
    double const k3 = intrinsics[8], k4 = intrinsics[9], k5 = intrinsics[10], k6 = intrinsics[11];

    // The rotation matrix comes out the same with or without the derivatives.
    cv::Matx33d R;
    // Row k holds the derivatives of the nine entries of R, taken row by row, by component k of
    // the rotation vector; the pose columns below read it in that order.
    cv::Matx<double, 3, 9> dRdr;
    if (jacobian != nullptr) {
        cv::Rodrigues(cv::Vec3d(pose[0], pose[1], pose[2]), R, dRdr);
    } else {
        cv::Rodrigues(cv::Vec3d(pose[0], pose[1], pose[2]), R);
    }
    double const* t = pose + 3;

    int const n = view.count();
    // Both matrices are walked as plain arrays, so they must be continuous doubles: three per
    // object point, two per image point.
    double const* object = view.object.ptr<double>();
    double const* image = view.image.ptr<double>();
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        double const X = object[3 * i], Y = object[3 * i + 1], Z = object[3 * i + 2];
        double const camera[3] = {R(0, 0) * X + R(0, 1) * Y + R(0, 2) * Z + t[0],
                                  R(1, 0) * X + R(1, 1) * Y + R(1, 2) * Z + t[1],
                                  R(2, 0) * X + R(2, 1) * Y + R(2, 2) * Z + t[2]};
        // z is the inverse depth. A depth of exactly zero uses 1 instead of a division by zero: a
        // camera-frame point (2, 4, 0) gives x = 2, y = 4.
        double const z = camera[2] != 0 ? 1.0 / camera[2] : 1.0;
        double const x = camera[0] * z, y = camera[1] * z;
        double const r2 = x * x + y * y, r4 = r2 * r2, r6 = r4 * r2;
        double const a1 = 2 * x * y, a2 = r2 + 2 * x * x, a3 = r2 + 2 * y * y;
        double const radial = 1 + k1 * r2 + k2 * r4 + k3 * r6;
        double const inverseDenominator = 1 / (1 + k4 * r2 + k5 * r4 + k6 * r6);
        double const scale = radial * inverseDenominator;
        double const xd = x * scale + p1 * a1 + p2 * a2;
        double const yd = y * scale + p1 * a3 + p2 * a1;
        double const ex = xd * fx + cx - image[2 * i];
        double const ey = yd * fy + cy - image[2 * i + 1];
        residuals[2 * i] = ex;
        residuals[2 * i + 1] = ey;
        sum += ex * ex + ey * ey;
        if (jacobian == nullptr) continue;

        // Column-major: entry (row, column) at column * rows + row.
        double* rowX = jacobian + 2 * i;
        double* rowY = rowX + 1;
        // Each point owns two neighbouring rows, so a column is 2n long. With n = 50, point 3 has
        // its x entry for column 4 at 4 * 100 + 6 = 406 and its y entry at 407.
        int const stride = 2 * n;

        // Through the normalised point (x, y): the distortion's derivatives by x and y.
        double const dRadial = k1 + 2 * k2 * r2 + 3 * k3 * r4;
        double const dInverse = -inverseDenominator * inverseDenominator * (k4 + 2 * k5 * r2 + 3 * k6 * r4);
        double const dScale = dRadial * inverseDenominator + radial * dInverse;  // by r2
        // The scale depends on x through r2, whose derivative is 2x, hence 2 * x * x * dScale. The
        // tangential term a2 equals 3x² + y², which gives 6 * p2 * x.
        double const dxdx = scale + 2 * x * x * dScale + 2 * p1 * y + 6 * p2 * x;
        double const dxdy = 2 * x * y * dScale + 2 * p1 * x + 2 * p2 * y;
        double const dydx = 2 * x * y * dScale + 2 * p1 * x + 2 * p2 * y;
        double const dydy = scale + 2 * y * y * dScale + 6 * p1 * y + 2 * p2 * x;
        // By the camera-frame point: x = X/Z, y = Y/Z.
        double const dudC[3] = {fx * dxdx * z, fx * dxdy * z, -fx * (dxdx * x + dxdy * y) * z};
        double const dvdC[3] = {fy * dydx * z, fy * dydy * z, -fy * (dydx * x + dydy * y) * z};
        // A rotation component moves the camera-frame point by dR/dr times the object point, while
        // a translation component moves it one to one. That is why columns 3 to 5 are the
        // derivatives by the camera-frame point itself; ShapeProblem::evaluate relies on this.
        for (int k = 0; k < 3; ++k) {
            double const* d = &dRdr(k, 0);
            double const dC[3] = {d[0] * X + d[1] * Y + d[2] * Z, d[3] * X + d[4] * Y + d[5] * Z,
                                  d[6] * X + d[7] * Y + d[8] * Z};
            rowX[k * stride] = dudC[0] * dC[0] + dudC[1] * dC[1] + dudC[2] * dC[2];
            rowY[k * stride] = dvdC[0] * dC[0] + dvdC[1] * dC[1] + dvdC[2] * dC[2];
            rowX[(3 + k) * stride] = dudC[k];
            rowY[(3 + k) * stride] = dvdC[k];
        }

        double const intrinsicX[12] = {xd,
                                       0,
                                       1,
                                       0,
                                       fx * x * inverseDenominator * r2,
                                       fx * x * inverseDenominator * r4,
                                       fx * a1,
                                       fx * a2,
                                       fx * x * inverseDenominator * r6,
                                       -fx * x * scale * inverseDenominator * r2,
                                       -fx * x * scale * inverseDenominator * r4,
                                       -fx * x * scale * inverseDenominator * r6};
        double const intrinsicY[12] = {0,
                                       yd,
                                       0,
                                       1,
                                       fy * y * inverseDenominator * r2,
                                       fy * y * inverseDenominator * r4,
                                       fy * a3,
                                       fy * a1,
                                       fy * y * inverseDenominator * r6,
                                       -fy * y * scale * inverseDenominator * r2,
                                       -fy * y * scale * inverseDenominator * r4,
                                       -fy * y * scale * inverseDenominator * r6};
        // The columns follow the order of `intrinsics`, so a caller can free only a leading run of
        // them. With 0 the Jacobian has just the six pose columns, and more than 12 would read
        // past both arrays.
        for (int j = 0; j < freeIntrinsics; ++j) {
            rowX[(6 + j) * stride] = intrinsicX[j];
            rowY[(6 + j) * stride] = intrinsicY[j];
        }
    }
    return sum;
}

}  // namespace solver
