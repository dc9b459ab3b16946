/*
 * Serves sample images from one renderer, built on first use; webcamFrame rebuilds the pose list
 * on each call and throws std::out_of_range for an index past its end.
 */
#include "SampleFrames.h"

namespace testsupport {

TargetRenderer const& webcamRenderer() {
    static const TargetRenderer renderer(typicalWebcam());
    return renderer;
}

cv::Mat webcamFrame(size_t poseIndex) {
    TargetRenderer const& renderer = webcamRenderer();
    return renderer.render(variedPoses(renderer.camera(), renderer.layout()).at(poseIndex)).image;
}

cv::Mat blankWebcamFrame() { return cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(128)); }

}  // namespace testsupport
