#include "OutputFiles.h"

#include <unistd.h>
#include <filesystem>

namespace batch {
namespace fs = std::filesystem;

namespace {

std::string temporaryFor(fs::path const& path) {
    const std::string marker = ".partial-" + std::to_string(getpid());
    return (path.parent_path() / (path.stem().string() + marker + path.extension().string())).string();
}

}  // namespace

OutputFiles::~OutputFiles() {
    if (committed_) return;
    std::error_code ignored;
    for (std::string const& temporary : temporaries_) fs::remove(temporary, ignored);
}

std::string OutputFiles::stage(std::string const& finalPath) {
    temporaries_.push_back(temporaryFor(finalPath));
    finals_.push_back(finalPath);
    return temporaries_.back();
}

std::string OutputFiles::stageResult(std::string const& finalStem) {
    const std::string temporary = stage(finalStem + ".json");
    return temporary.substr(0, temporary.size() - 5);
}

bool OutputFiles::commit(std::string& problem) {
    for (size_t i = 0; i < temporaries_.size(); ++i) {
        std::error_code error;
        if (!fs::exists(temporaries_[i], error)) {
            problem = "the file '" + finals_[i] + "' was not written";
            return false;
        }
    }
    for (size_t i = 0; i < temporaries_.size(); ++i) {
        std::error_code error;
        fs::rename(temporaries_[i], finals_[i], error);
        if (error) {
            problem = "cannot write '" + finals_[i] + "': " + error.message();
            return false;  // the destructor removes what is left
        }
    }
    committed_ = true;
    return true;
}

}  // namespace batch
