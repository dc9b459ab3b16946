#include "FrameInput.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace batch {
namespace fs = std::filesystem;

namespace {

bool isImageName(fs::path const& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".png" || extension == ".jpg" || extension == ".jpeg";
}

}  // namespace

FrameInput::FrameInput(Input const& input, std::string& problem) : input_(input) {
    if (input.kind == InputKind::Video) {
        openVideo(problem);
        return;
    }
    std::error_code error;
    if (!fs::is_directory(input.location, error)) {
        problem = "cannot read the image folder '" + input.location + "': not a folder";
        return;
    }
    for (fs::directory_entry const& entry : fs::directory_iterator(input.location, error)) {
        if (entry.is_regular_file(error) && isImageName(entry.path())) files_.push_back(entry.path().string());
    }
    std::sort(files_.begin(), files_.end());
    if (files_.empty()) problem = "the folder '" + input.location + "' holds no .png, .jpg or .jpeg file";
}

bool FrameInput::openVideo(std::string& problem) {
    std::error_code error;
    if (fs::exists(input_.location, error) && !fs::is_regular_file(input_.location, error)) {
        problem = "cannot read the video '" + input_.location + "': not a file";
        return false;
    }
    if (!capture_.open(input_.location) || !capture_.isOpened()) {
        problem = "cannot open the video '" + input_.location + "'" +
                  (fs::exists(input_.location, error) ? ": not a video OpenCV can read" : ": no such file");
        return false;
    }
    return true;
}

bool FrameInput::next(InputFrame& frame) {
    if (input_.kind == InputKind::Video) {
        if (!capture_.isOpened() || !capture_.read(frame.image) || frame.image.empty()) return false;
        frame.label = "frame " + std::to_string(position_++);
        return true;
    }
    if (position_ >= static_cast<long>(files_.size())) return false;
    std::string const& file = files_[position_++];
    frame.image = cv::imread(file, cv::IMREAD_COLOR);
    frame.label = fs::path(file).filename().string();
    return true;
}

std::optional<long> FrameInput::total() const {
    if (input_.kind == InputKind::Images) return static_cast<long>(files_.size());
    double const count = capture_.isOpened() ? capture_.get(cv::CAP_PROP_FRAME_COUNT) : 0;
    if (count >= 1) return static_cast<long>(count);
    return std::nullopt;
}

bool FrameInput::rewind() {
    position_ = 0;
    if (input_.kind == InputKind::Images) return true;
    std::error_code error;
    if (!fs::is_regular_file(input_.location, error)) return false;  // a stream cannot be read again
    capture_.release();
    return capture_.open(input_.location) && capture_.isOpened();
}

cv::Mat halfOf(cv::Mat const& frame, Split split, bool right) {
    if (frame.empty() || split == Split::None) return frame;
    if (split == Split::Horizontal) {
        int const height = frame.rows / 2;
        return frame(cv::Rect(0, right ? height : 0, frame.cols, height));
    }
    int const width = frame.cols / 2;
    return frame(cv::Rect(right ? width : 0, 0, width, frame.rows));
}

}  // namespace batch
