#pragma once

#include <opencv2/core.hpp>

#include <filesystem>
#include <string>
#include <vector>

// Pose-model files for assistant tests, and a scratch directory to keep them in.
namespace testsupport {

using PosePoints = std::vector<cv::Point2f>;

// Writes a pose-model file: "imgWidth", "imgHeight", "count" and "points0".. as N x 1 CV_32FC2 entries.
void writePoseModel(const std::string& path, cv::Size recordedAt, const std::vector<PosePoints>& poses);

// The detector-order centres of a rendered pose, as single precision.
PosePoints toPosePoints(const std::vector<cv::Point2d>& centres);

// A new empty directory under the system's temporary directory, removed with everything in it at
// the end; with enter, also the working directory until then (for files written there), which
// other threads must not rely on meanwhile.
class ScratchDirectory {
public:
    explicit ScratchDirectory(bool enter = false);
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;  // empty unless entered
};

}  // namespace testsupport
