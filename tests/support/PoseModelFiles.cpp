/*
 * Saves lists of pose points as a JSON model and ties a temporary directory to the lifetime of an
 * object.
 */
#include "PoseModelFiles.h"

#include "JSON.h"

#include <stdlib.h>  // mkdtemp

#include <system_error>

namespace testsupport {

void writePoseModel(std::string const& path, cv::Size recordedAt, std::vector<PosePoints> const& poses) {
    JSON model;
    model.addInt("imgWidth", recordedAt.width);
    model.addInt("imgHeight", recordedAt.height);
    model.addInt("count", static_cast<int>(poses.size()));
    for (size_t k = 0; k < poses.size(); ++k) {
        // Keys count from 0, so three poses become points0 to points2.
        model.addMat("points" + std::to_string(k), cv::Mat(poses[k], true));
    }
    model.save(path);
}

PosePoints toPosePoints(std::vector<cv::Point2d> const& centres) {
    PosePoints points;
    for (cv::Point2d const& centre : centres) points.emplace_back(centre);
    return points;
}

ScratchDirectory::ScratchDirectory(bool enter) {
    std::string pattern = (std::filesystem::temp_directory_path() / "lensquire-XXXXXX").string();
    // mkdtemp creates the directory and writes its unique name over the six X's, so the string
    // must be writable and is the path only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
    if (enter) {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
}

ScratchDirectory::~ScratchDirectory() {
    // Errors go into a code because a destructor must not throw. The working directory is restored
    // first, so that the process does not stand in a removed directory.
    std::error_code ignored;
    if (!previous_.empty()) std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace testsupport
