#include "RationalProjection.h"

#include <opencv2/calib3d.hpp>

namespace solver {

double projectRational(ViewPoints const& view, const double* intrinsics, const double* pose, int freeIntrinsics,
                       double* residuals, double* jacobian) {
    const double fx = intrinsics[0], fy = intrinsics[1], cx = intrinsics[2], cy = intrinsics[3];
    const double k1 = intrinsics[4], k2 = intrinsics[5], p1 = intrinsics[6], p2 = intrinsics[7];
    const double k3 = intrinsics[8], k4 = intrinsics[9], k5 = intrinsics[10], k6 = intrinsics[11];

    // The rotation matrix comes out the same with or without the derivatives.
    cv::Matx33d R;
    cv::Matx<double, 3, 9> dRdr;
    if (jacobian != nullptr) {
        cv::Rodrigues(cv::Vec3d(pose[0], pose[1], pose[2]), R, dRdr);
    } else {
        cv::Rodrigues(cv::Vec3d(pose[0], pose[1], pose[2]), R);
    }
    const double* t = pose + 3;

    const int n = view.count();
    const double* object = view.object.ptr<double>();
    const double* image = view.image.ptr<double>();
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        const double X = object[3 * i], Y = object[3 * i + 1], Z = object[3 * i + 2];
        const double camera[3] = {R(0, 0) * X + R(0, 1) * Y + R(0, 2) * Z + t[0],
                                  R(1, 0) * X + R(1, 1) * Y + R(1, 2) * Z + t[1],
                                  R(2, 0) * X + R(2, 1) * Y + R(2, 2) * Z + t[2]};
        const double z = camera[2] != 0 ? 1.0 / camera[2] : 1.0;
        const double x = camera[0] * z, y = camera[1] * z;
        const double r2 = x * x + y * y, r4 = r2 * r2, r6 = r4 * r2;
        const double a1 = 2 * x * y, a2 = r2 + 2 * x * x, a3 = r2 + 2 * y * y;
        const double radial = 1 + k1 * r2 + k2 * r4 + k3 * r6;
        const double inverseDenominator = 1 / (1 + k4 * r2 + k5 * r4 + k6 * r6);
        const double scale = radial * inverseDenominator;
        const double xd = x * scale + p1 * a1 + p2 * a2;
        const double yd = y * scale + p1 * a3 + p2 * a1;
        const double ex = xd * fx + cx - image[2 * i];
        const double ey = yd * fy + cy - image[2 * i + 1];
        residuals[2 * i] = ex;
        residuals[2 * i + 1] = ey;
        sum += ex * ex + ey * ey;
        if (jacobian == nullptr) continue;

        // Column-major: entry (row, column) at column * rows + row.
        double* rowX = jacobian + 2 * i;
        double* rowY = rowX + 1;
        const int stride = 2 * n;

        // Through the normalised point (x, y): the distortion's derivatives by x and y.
        const double dRadial = k1 + 2 * k2 * r2 + 3 * k3 * r4;
        const double dInverse = -inverseDenominator * inverseDenominator * (k4 + 2 * k5 * r2 + 3 * k6 * r4);
        const double dScale = dRadial * inverseDenominator + radial * dInverse;  // by r2
        const double dxdx = scale + 2 * x * x * dScale + 2 * p1 * y + 6 * p2 * x;
        const double dxdy = 2 * x * y * dScale + 2 * p1 * x + 2 * p2 * y;
        const double dydx = 2 * x * y * dScale + 2 * p1 * x + 2 * p2 * y;
        const double dydy = scale + 2 * y * y * dScale + 6 * p1 * y + 2 * p2 * x;
        // By the camera-frame point: x = X/Z, y = Y/Z.
        const double dudC[3] = {fx * dxdx * z, fx * dxdy * z, -fx * (dxdx * x + dxdy * y) * z};
        const double dvdC[3] = {fy * dydx * z, fy * dydy * z, -fy * (dydx * x + dydy * y) * z};
        for (int k = 0; k < 3; ++k) {
            const double* d = &dRdr(k, 0);
            const double dC[3] = {d[0] * X + d[1] * Y + d[2] * Z, d[3] * X + d[4] * Y + d[5] * Z,
                                  d[6] * X + d[7] * Y + d[8] * Z};
            rowX[k * stride] = dudC[0] * dC[0] + dudC[1] * dC[1] + dudC[2] * dC[2];
            rowY[k * stride] = dvdC[0] * dC[0] + dvdC[1] * dC[1] + dvdC[2] * dC[2];
            rowX[(3 + k) * stride] = dudC[k];
            rowY[(3 + k) * stride] = dvdC[k];
        }

        const double intrinsicX[12] = {xd, 0, 1, 0,
                                       fx * x * inverseDenominator * r2, fx * x * inverseDenominator * r4,
                                       fx * a1, fx * a2, fx * x * inverseDenominator * r6,
                                       -fx * x * scale * inverseDenominator * r2,
                                       -fx * x * scale * inverseDenominator * r4,
                                       -fx * x * scale * inverseDenominator * r6};
        const double intrinsicY[12] = {0, yd, 0, 1,
                                       fy * y * inverseDenominator * r2, fy * y * inverseDenominator * r4,
                                       fy * a3, fy * a1, fy * y * inverseDenominator * r6,
                                       -fy * y * scale * inverseDenominator * r2,
                                       -fy * y * scale * inverseDenominator * r4,
                                       -fy * y * scale * inverseDenominator * r6};
        for (int j = 0; j < freeIntrinsics; ++j) {
            rowX[(6 + j) * stride] = intrinsicX[j];
            rowY[(6 + j) * stride] = intrinsicY[j];
        }
    }
    return sum;
}

}  // namespace solver
