#include "RenderedVideo.h"

#include <opencv2/videoio.hpp>

#include <stdexcept>

namespace testsupport {

void writeVideo(const std::string& path, const std::vector<cv::Mat>& frames, double fps) {
    if (frames.empty()) throw std::runtime_error("no frames for " + path);
    cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, frames[0].size());
    if (!writer.isOpened()) throw std::runtime_error("cannot write the video " + path);
    for (const cv::Mat& frame : frames) writer.write(frame);
}

std::vector<cv::Mat> renderFrames(const TargetRenderer& renderer, const std::vector<Pose>& poses) {
    std::vector<cv::Mat> frames;
    for (const Pose& pose : poses) frames.push_back(renderer.render(pose).image);
    return frames;
}

StereoFrames renderStereoFrames(const StereoRig& rig, const std::vector<Pose>& poses) {
    StereoFrames frames;
    for (const Pose& pose : poses) {
        StereoView view = rig.render(pose);
        frames.left.push_back(view.left.image);
        frames.right.push_back(view.right.image);
    }
    return frames;
}

std::vector<cv::Mat> sideBySide(const StereoFrames& frames) {
    std::vector<cv::Mat> joined;
    for (size_t i = 0; i < frames.left.size() && i < frames.right.size(); ++i) {
        cv::Mat both;
        cv::hconcat(frames.left[i], frames.right[i], both);
        joined.push_back(both);
    }
    return joined;
}

}  // namespace testsupport
