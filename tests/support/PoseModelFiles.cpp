#include "PoseModelFiles.h"

#include "JSON.h"

#include <unistd.h>

#include <atomic>

namespace testsupport {

void writePoseModel(const std::string& path, cv::Size recordedAt, const std::vector<PosePoints>& poses) {
    JSON model;
    model.addInt("imgWidth", recordedAt.width);
    model.addInt("imgHeight", recordedAt.height);
    model.addInt("count", static_cast<int>(poses.size()));
    for (size_t k = 0; k < poses.size(); ++k) {
        model.addMat("points" + std::to_string(k), cv::Mat(poses[k], true));
    }
    model.save(path);
}

PosePoints toPosePoints(const std::vector<cv::Point2d>& centres) {
    PosePoints points;
    for (const cv::Point2d& centre : centres) points.emplace_back(centre);
    return points;
}

ScratchDirectory::ScratchDirectory(bool enter) {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("lensquire-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    if (enter) {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    if (!previous_.empty()) std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace testsupport
