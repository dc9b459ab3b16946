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

namespace {

std::vector<cv::Mat> joined(const StereoFrames& frames, bool horizontally) {
    std::vector<cv::Mat> both;
    for (size_t i = 0; i < frames.left.size() && i < frames.right.size(); ++i) {
        cv::Mat frame;
        if (horizontally) {
            cv::hconcat(frames.left[i], frames.right[i], frame);
        } else {
            cv::vconcat(frames.left[i], frames.right[i], frame);
        }
        both.push_back(frame);
    }
    return both;
}

}  // namespace

std::vector<cv::Mat> sideBySide(const StereoFrames& frames) { return joined(frames, true); }

std::vector<cv::Mat> aboveEachOther(const StereoFrames& frames) { return joined(frames, false); }

}  // namespace testsupport
