/*
 * Turns poses into rendered frames, joins stereo pairs into single pictures and writes the result
 * as video. Frames flow from renderFrames or renderStereoFrames, for stereo optionally through
 * sideBySide or aboveEachOther, into writeVideo. repeatedVideo copies no pixels: it writes a text
 * list that names an existing video, so that video must still be there when the list is opened.
 */
#include "RenderedVideo.h"

#include <opencv2/videoio.hpp>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {

void writeVideo(std::string const& path, std::vector<cv::Mat> const& frames, double fps) {
    // This check comes first because the writer takes its picture size from frames[0].
    if (frames.empty()) throw std::runtime_error("no frames for " + path);
    cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, frames[0].size());
    if (!writer.isOpened()) throw std::runtime_error("cannot write the video " + path);
    for (cv::Mat const& frame : frames) writer.write(frame);
}

std::string repeatedVideo(std::string const& video, size_t frames, std::chrono::milliseconds perFrame,
                          std::chrono::seconds minimum) {
    const std::filesystem::path file(video);
    const std::string list = (file.parent_path() / (file.stem().string() + ".ffconcat")).string();
    auto const pass = perFrame * static_cast<long>(frames);
    // The division rounds down, so the added pass guarantees the minimum: 4 frames of 100 ms make
    // a 400 ms pass, and for 1 s that gives 1000 / 400 + 1 = 3 passes, or 1.2 s. The pass is the
    // divisor, so frames and perFrame must both be above zero.
    long const repeats = std::chrono::duration_cast<std::chrono::milliseconds>(minimum).count() / pass.count() + 1;
    std::ofstream out(list);
    out << "ffconcat version 1.0\n";
    // The bare file name is enough because FFmpeg resolves it against the list's own directory.
    for (long i = 0; i < repeats; ++i) out << "file " << file.filename().string() << "\n";
    if (!out.flush()) throw std::runtime_error("cannot write the video list " + list);
    return list;
}

std::vector<cv::Mat> renderFrames(TargetRenderer const& renderer, std::vector<Pose> const& poses) {
    std::vector<cv::Mat> frames;
    for (Pose const& pose : poses) frames.push_back(renderer.render(pose).image);
    return frames;
}

StereoFrames renderStereoFrames(StereoRig const& rig, std::vector<Pose> const& poses) {
    StereoFrames frames;
    for (Pose const& pose : poses) {
        StereoView view = rig.render(pose);
        frames.left.push_back(view.left.image);
        frames.right.push_back(view.right.image);
    }
    return frames;
}

namespace {

std::vector<cv::Mat> joined(StereoFrames const& frames, bool horizontally) {
    std::vector<cv::Mat> both;
    for (size_t i = 0; i < frames.left.size() && i < frames.right.size(); ++i) {
        // Declared inside the loop so that each joined picture gets its own pixels; a Mat reused
        // across rounds would share one buffer with those already stored.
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

std::vector<cv::Mat> sideBySide(StereoFrames const& frames) { return joined(frames, true); }

std::vector<cv::Mat> aboveEachOther(StereoFrames const& frames) { return joined(frames, false); }

}  // namespace testsupport
