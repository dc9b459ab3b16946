/*
 * Sends each camera operation to cv::fisheye or to the pinhole functions of OpenCV, by the
 * camera's `fisheye` flag. It also evens out differences between the two families, such as
 * argument order and how a missing rotation is passed, so callers need not know the lens.
 */
#include "FisheyeModel.h"

#include <opencv2/calib3d.hpp>

namespace batch {

void projectThrough(CameraModel const& camera, std::vector<cv::Point3d> const& object, cv::Vec3d const& rvec,
                    cv::Vec3d const& tvec, std::vector<cv::Point2d>& image) {
    if (camera.fisheye) {
        cv::fisheye::projectPoints(object, image, rvec, tvec, camera.K, camera.dist);
    } else {
        cv::projectPoints(object, rvec, tvec, camera.K, camera.dist, image);
    }
}

void undistortThrough(CameraModel const& camera, std::vector<cv::Point2d> const& image, std::vector<cv::Point2d>& ideal,
                      cv::Mat const& R, cv::Mat const& P) {
    // No points give no points, and OpenCV is not called.
    if (image.empty()) {
        ideal.clear();
        return;
    }
    if (camera.fisheye) {
        // Only the left 3 x 3 of a 3 x 4 projection is passed on. colRange makes a view of P's
        // data, not a copy.
        cv::Mat projection = P;
        if (!P.empty() && P.cols == 4) projection = P.colRange(0, 3);
        // Well inside the equidistant model's range the default criteria converge; 20 steps at
        // 1e-10 reach the edge of a 180 degree lens too.
        cv::fisheye::undistortPoints(image, ideal, camera.K, camera.dist, R.empty() ? cv::noArray() : R,
                                     projection.empty() ? cv::noArray() : projection,
                                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 20, 1e-10));
    } else {
        cv::undistortPoints(image, ideal, camera.K, camera.dist, R.empty() ? cv::noArray() : R,
                            P.empty() ? cv::noArray() : P);
    }
}

void undistortMaps(CameraModel const& camera, cv::Mat const& R, cv::Mat const& P, cv::Size size, cv::Mat& mapX,
                   cv::Mat& mapY) {
    // An empty R means no rotation: the fisheye call gets an explicit identity, the pinhole call
    // an empty matrix, which OpenCV reads as identity.
    const cv::Mat eye = cv::Mat::eye(3, 3, CV_64F);
    if (camera.fisheye) {
        cv::fisheye::initUndistortRectifyMap(camera.K, camera.dist, R.empty() ? eye : R, P, size, CV_32FC1, mapX, mapY);
    } else {
        cv::initUndistortRectifyMap(camera.K, camera.dist, R.empty() ? cv::Mat() : R, P, size, CV_32FC1, mapX, mapY);
    }
}

cv::Mat undistortedCameraMatrix(CameraModel const& camera, double balance) {
    // Copying a cv::Mat shares its data; the clone lets the caller change the result without
    // altering the camera. `balance` has no effect here.
    if (!camera.fisheye) return camera.K.clone();
    cv::Mat K;
    cv::fisheye::estimateNewCameraMatrixForUndistortRectify(camera.K, camera.dist, camera.size,
                                                            cv::Mat::eye(3, 3, CV_64F), K, balance);
    return K;
}

}  // namespace batch
