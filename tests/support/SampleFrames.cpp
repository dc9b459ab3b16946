#include "SampleFrames.h"

namespace testsupport {

const TargetRenderer& webcamRenderer() {
    static const TargetRenderer renderer(typicalWebcam());
    return renderer;
}

cv::Mat webcamFrame(size_t poseIndex) {
    const TargetRenderer& renderer = webcamRenderer();
    return renderer.render(variedPoses(renderer.camera(), renderer.layout()).at(poseIndex)).image;
}

cv::Mat blankWebcamFrame() { return cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(128)); }

}  // namespace testsupport
