/*
 * Presents a video or a folder of images as one sequence of labelled frames. The constructor opens
 * the source, and `position_` then counts the frames handed out or skipped, serving as the index
 * into the sorted files or as the number in a video label. Opening a video, at first and on
 * rewind, passes through a guard that holds back what is written to standard error and keeps it as
 * text.
 */
#include "FrameInput.h"

#include <opencv2/imgcodecs.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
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

// Standard error sent to a temporary file while it lives: the capture back ends (FFmpeg among
// them) write their own complaints there, which must not come before the tool's line.
class CapturedErrors {
public:
    // Flushing first sends text already buffered to the real standard error. If no temporary file
    // can be made, `saved_` stays -1 and nothing is redirected.
    CapturedErrors() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = file_ ? dup(STDERR_FILENO) : -1;
        if (saved_ >= 0) dup2(fileno(file_), STDERR_FILENO);
    }
    ~CapturedErrors() { release(); }
    // Puts standard error back and returns what was captured. A second call, such as the
    // destructor's after an explicit release, finds `saved_` at -1 and returns an empty text.
    std::string release() {
        std::string text;
        if (saved_ < 0) return text;
        // Must come before dup2, or text still in the buffer would go to the real standard error.
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
        std::rewind(file_);
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
        std::fclose(file_);
        file_ = nullptr;
        return text;
    }

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

}  // namespace

bool FrameInput::openCapture() {
    CapturedErrors captured;
    bool const opened = capture_.open(input_.location) && capture_.isOpened();
    backendLines_ = captured.release();
    return opened;
}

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
    // With an error code the iterator does not throw when the folder cannot be opened; the list
    // stays empty and that is reported below.
    for (fs::directory_entry const& entry : fs::directory_iterator(input.location, error)) {
        if (entry.is_regular_file(error) && isImageName(entry.path())) files_.push_back(entry.path().string());
    }
    // Directory order is unspecified. The sort compares characters, so img10.png comes before
    // img2.png.
    std::sort(files_.begin(), files_.end());
    if (files_.empty()) problem = "the folder '" + input.location + "' holds no .png, .jpg or .jpeg file";
}

bool FrameInput::openVideo(std::string& problem) {
    std::error_code error;
    // A location that does not exist on disk is still tried, since it may name a stream; only an
    // existing non-file is refused here.
    if (fs::exists(input_.location, error) && !fs::is_regular_file(input_.location, error)) {
        problem = "cannot read the video '" + input_.location + "': not a file";
        return false;
    }
    if (!openCapture()) {
        problem = "cannot open the video '" + input_.location + "'" +
                  (fs::exists(input_.location, error) ? ": not a video OpenCV can read" : ": no such file");
        return false;
    }
    return true;
}

bool FrameInput::next(InputFrame& frame) {
    if (input_.kind == InputKind::Video) {
        // The end of the video and a failed read look the same here: both end the sequence.
        if (!capture_.isOpened() || !capture_.read(frame.image) || frame.image.empty()) return false;
        frame.label = "frame " + std::to_string(position_++);
        return true;
    }
    if (position_ >= static_cast<long>(files_.size())) return false;
    std::string const& file = files_[position_++];
    // An unreadable file still counts as a frame and returns true, so one bad image does not end
    // the sequence; the caller must check for an empty image.
    frame.image = cv::imread(file, cv::IMREAD_COLOR);
    frame.label = fs::path(file).filename().string();
    return true;
}

std::optional<long> FrameInput::total() const {
    if (input_.kind == InputKind::Images) return static_cast<long>(files_.size());
    // Back ends may report zero or a negative number when the count is unknown, which becomes
    // nullopt.
    double const count = capture_.isOpened() ? capture_.get(cv::CAP_PROP_FRAME_COUNT) : 0;
    if (count >= 1) return static_cast<long>(count);
    return std::nullopt;
}

bool FrameInput::rewind() {
    position_ = 0;
    if (input_.kind == InputKind::Images) return true;
    std::error_code error;
    if (!fs::is_regular_file(input_.location, error)) return false;  // a stream cannot be read again
    // The file is opened afresh rather than sought to frame 0, so `backendLines_` is replaced too.
    capture_.release();
    return openCapture();
}

// For images this is arithmetic: with 10 files and 3 read, it returns 7. For video, grab()
// advances without handing out a picture. Afterwards next() returns false until a rewind.
long FrameInput::skipRest() {
    long rest = 0;
    if (input_.kind == InputKind::Images) {
        rest = static_cast<long>(files_.size()) - position_;
        position_ = static_cast<long>(files_.size());
        return rest;
    }
    while (capture_.isOpened() && capture_.grab()) ++rest;
    position_ += rest;
    return rest;
}

// A horizontal split gives the upper half, or the lower one for `right`. Both halves have the same
// size: a frame 641 wide gives two of 320, and the last column belongs to neither.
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
