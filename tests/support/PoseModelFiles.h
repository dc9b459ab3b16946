#pragma once

#include <opencv2/core.hpp>

#include <filesystem>
#include <string>
#include <vector>

// Pose-model files for assistant tests, and a scratch directory to keep them in.
namespace testsupport {

using PosePoints = std::vector<cv::Point2f>;

// Writes a pose-model file: "imgWidth", "imgHeight", "count" and "points0".. as N x 1 CV_32FC2 entries.
void writePoseModel(std::string const& path, cv::Size recordedAt, std::vector<PosePoints> const& poses);

// The detector-order centres of a rendered pose, as single precision.
PosePoints toPosePoints(std::vector<cv::Point2d> const& centres);

// A new empty directory under the system's temporary directory, removed with everything in it at
// the end; with enter, also the working directory until then (for files written there), which
// other threads must not rely on meanwhile.
class ScratchDirectory {
public:
    explicit ScratchDirectory(bool enter = false);
    ~ScratchDirectory();
    ScratchDirectory(ScratchDirectory const&) = delete;
    ScratchDirectory& operator=(ScratchDirectory const&) = delete;

    std::filesystem::path const& path() const { return path_; }
    std::string file(std::string const& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;  // empty unless entered
};

}  // namespace testsupport
