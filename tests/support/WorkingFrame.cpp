#include "WorkingFrame.h"

#include <algorithm>
#include <cmath>

namespace testsupport {

namespace {

// Working-frame coordinate of a source position p along one axis. Working pixel d shows source
// pixel floor(d * k), k = source / scaled size, so what shows at d lies frac(d * k) behind d * k;
// around p that lag averages mu, and a blob centred at p appears centred at (p + mu) / k.
double toWorkingAxis(double p, double k, int crop) {
    int const around = static_cast<int>(std::floor(p / k));
    double lag = 0.0;
    int const reach = 8;  // about the radius of a circle in the working frame
    for (int d = around - reach; d <= around + reach; ++d) lag += d * k - std::floor(d * k);
    lag /= 2 * reach + 1;
    return (p + lag) / k - crop;
}

// The size the source is scaled to before the crop, computed as the detector does.
cv::Size coveringSize(cv::Size sourceSize) {
    float const sx = static_cast<float>(WORKING_SIZE.width) / sourceSize.width;
    float const sy = static_cast<float>(WORKING_SIZE.height) / sourceSize.height;
    cv::Size scaled = WORKING_SIZE;
    if (sy > sx) scaled.width = static_cast<int>(sy * sourceSize.width);
    if (sx > sy) scaled.height = static_cast<int>(sx * sourceSize.height);
    return scaled;
}

}  // namespace

cv::Point2d toWorkingFrame(cv::Point2d source, cv::Size sourceSize) {
    const cv::Size scaled = coveringSize(sourceSize);
    return {toWorkingAxis(source.x, static_cast<double>(sourceSize.width) / scaled.width,
                          (scaled.width - WORKING_SIZE.width) / 2),
            toWorkingAxis(source.y, static_cast<double>(sourceSize.height) / scaled.height,
                          (scaled.height - WORKING_SIZE.height) / 2)};
}

cv::Matx33d toWorkingCamera(Camera const& camera) {
    const cv::Size scaled = coveringSize(camera.imageSize);
    double const kx = static_cast<double>(camera.imageSize.width) / scaled.width;
    double const ky = static_cast<double>(camera.imageSize.height) / scaled.height;
    const cv::Point2d principal = toWorkingFrame({camera.K(0, 2), camera.K(1, 2)}, camera.imageSize);
    return {camera.K(0, 0) / kx, 0, principal.x, 0, camera.K(1, 1) / ky, principal.y, 0, 0, 1};
}

Camera workingView(Camera const& camera) {
    int const width =
        std::min(camera.imageSize.width, camera.imageSize.height * WORKING_SIZE.width / WORKING_SIZE.height);
    int const height =
        std::min(camera.imageSize.height, camera.imageSize.width * WORKING_SIZE.height / WORKING_SIZE.width);
    Camera cropped = camera;
    cropped.K(0, 2) -= (camera.imageSize.width - width) / 2;
    cropped.K(1, 2) -= (camera.imageSize.height - height) / 2;
    cropped.imageSize = cv::Size(width, height);
    return cropped;
}

std::vector<Pose> posesInWorkingFrame(TargetRenderer const& renderer) {
    return variedPoses(workingView(renderer.camera()), renderer.layout());
}

}  // namespace testsupport
