/*
 * Gives pinhole and fisheye lenses one parameter order, fx, fy, cx, cy and then the distortion
 * row, and evaluates their distortion. The parameter counts, the names and the Jacobian columns
 * after the pose follow this order, so an index means the same parameter in each of them.
 * Distortion unpacks a row once and then maps ideal normalised points to distorted ones. A point
 * goes from there to the image through toPixel, and toNormalised takes a pixel back to the
 * distorted point, not to the ideal one.
 */
#include "assessment/LensModel.h"

#include "Calibrator.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>

namespace batch::assessment {

int solvedParameterCount(int model, int distortionTerms) {
    int const count = model == Calibrator::MODEL_FULL ? 18 : model == Calibrator::MODEL_RATIONAL ? 12 : 9;
    // The row's length caps the count: a rational model with a 5-term row gives min(12, 4 + 5) =
    // 9, with an 8-term row 12.
    return std::min(count, 4 + distortionTerms);
}

int solvedParameterCount(CameraModel const& camera, int model) {
    int const terms = static_cast<int>(camera.dist.total());
    return camera.fisheye ? std::min(8, 4 + terms) : solvedParameterCount(model, terms);
}

std::string parameterName(int index, bool fisheye) {
    static char const* const NAMES[] = {"fx", "fy", "cx", "cy", "k1", "k2", "p1", "p2",   "k3",
                                        "k4", "k5", "k6", "s1", "s2", "s3", "s4", "tauX", "tauY"};
    // The same index can name different terms in the two tables: 6 is p1 for a pinhole camera but
    // k3 for a fisheye one.
    static char const* const FISHEYE_NAMES[] = {"fx", "fy", "cx", "cy", "k1", "k2", "k3", "k4"};
    if (fisheye) return index >= 0 && index < 8 ? FISHEYE_NAMES[index] : "?";
    return index >= 0 && index < 18 ? NAMES[index] : "?";
}

void projectWithJacobian(CameraModel const& camera, std::vector<cv::Point3d> const& object, cv::Vec3d const& rvec,
                         cv::Vec3d const& tvec, std::vector<cv::Point2d>& projected, cv::Mat& jacobian) {
    if (!camera.fisheye) {
        cv::projectPoints(object, rvec, tvec, camera.K, camera.dist, projected, jacobian);
        return;
    }
    // cv::fisheye's columns: f 2, c 2, k 4, rotation 3, translation 3, skew 1.
    cv::Mat own;
    cv::fisheye::projectPoints(object, projected, rvec, tvec, camera.K, camera.dist, 0, own);
    // Columns 8 to 13 hold the pose and move to the front, and 0 to 7 follow it, so fx sits in
    // column 6 for both models.
    jacobian.create(own.rows, 14, CV_64F);
    own.colRange(8, 14).copyTo(jacobian.colRange(0, 6));
    own.colRange(0, 8).copyTo(jacobian.colRange(6, 14));
}

int solverFlags(int model) {
    switch (model) {
        case Calibrator::MODEL_RATIONAL: return cv::CALIB_RATIONAL_MODEL;
        case Calibrator::MODEL_FULL:
            // All three flags are needed to free the 18 parameters: 4 of the camera matrix, 8
            // rational, 4 thin-prism and 2 tilt terms.
            return cv::CALIB_RATIONAL_MODEL | cv::CALIB_THIN_PRISM_MODEL | cv::CALIB_TILTED_MODEL;
        default: return 0;
    }
}

Distortion::Distortion(cv::Mat const& row, bool fisheye) : fisheye(fisheye) {
    cv::Mat values;
    row.reshape(1, 1).convertTo(values, CV_64F);
    // Terms beyond the row's end read as zero, so a 5-term row leaves k4 to k6 at zero and the
    // denominator at 1.
    auto term = [&values](int i) { return i < values.cols ? values.at<double>(0, i) : 0.0; };
    if (fisheye) {
        k1 = term(0), k2 = term(1), k3 = term(2), k4 = term(3);
        return;
    }
    k1 = term(0), k2 = term(1), p1 = term(2), p2 = term(3), k3 = term(4), k4 = term(5), k5 = term(6), k6 = term(7);
    s1 = term(8), s2 = term(9), s3 = term(10), s4 = term(11);
    double const tauX = term(12), tauY = term(13);
    if (tauX != 0 || tauY != 0) {
        // The sensor turned by tauX about x, then tauY about y, seen through a projection along z.
        const cv::Matx33d rotX(1, 0, 0, 0, std::cos(tauX), std::sin(tauX), 0, -std::sin(tauX), std::cos(tauX));
        const cv::Matx33d rotY(std::cos(tauY), 0, -std::sin(tauY), 0, 1, 0, std::sin(tauY), 0, std::cos(tauY));
        const cv::Matx33d rotXY = rotY * rotX;
        const cv::Matx33d projZ(rotXY(2, 2), 0, -rotXY(0, 2), 0, rotXY(2, 2), -rotXY(1, 2), 0, 0, 1);
        // The product leaves a third component that varies over the image, which is why apply
        // divides by it.
        tilt = projZ * rotXY;
    }
}

cv::Point2d Distortion::apply(cv::Point2d ideal) const {
    double const x = ideal.x, y = ideal.y;
    double const r2 = x * x + y * y;
    if (fisheye) {
        // The equidistant model: the image radius follows the angle off the axis.
        double const r = std::sqrt(r2);
        // On the axis thetaD / r would be 0 / 0; its limit is 1, so the point stays where it is.
        if (r < 1e-12) return ideal;
        double const theta = std::atan(r), t2 = theta * theta;
        double const thetaD = theta * (1 + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4))));
        // With all four terms zero, a point at radius 1 (45 degrees) moves to radius atan(1) =
        // 0.785.
        return ideal * (thetaD / r);
    }
    double const radial = (1 + r2 * (k1 + r2 * (k2 + r2 * k3))) / denominator(r2);
    double const xd = x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x) + r2 * (s1 + r2 * s2);
    double const yd = y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y + r2 * (s3 + r2 * s4);
    const cv::Vec3d tilted = tilt * cv::Vec3d(xd, yd, 1);
    double const inverse = tilted[2] != 0 ? 1 / tilted[2] : 1;
    return {tilted[0] * inverse, tilted[1] * inverse};
}

cv::Point2d toPixel(CameraModel const& camera, cv::Point2d distorted) {
    return {
        camera.K.at<double>(0, 0) * distorted.x + camera.K.at<double>(0, 1) * distorted.y + camera.K.at<double>(0, 2),
        camera.K.at<double>(1, 1) * distorted.y + camera.K.at<double>(1, 2)};
}

cv::Point2d toNormalised(CameraModel const& camera, cv::Point2d pixel) {
    // y comes first because the skew term K(0, 1) adds a share of y to the pixel's x, which must
    // be taken off before dividing by fx.
    double const y = (pixel.y - camera.K.at<double>(1, 2)) / camera.K.at<double>(1, 1);
    return {(pixel.x - camera.K.at<double>(0, 2) - camera.K.at<double>(0, 1) * y) / camera.K.at<double>(0, 0), y};
}

}  // namespace batch::assessment
