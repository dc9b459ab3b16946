/*
 * Keeps a test's files in a folder named after its process, made when first asked for and removed
 * at destruction, and runs the tool under one time limit.
 */
#include "ToolScratch.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace testsupport {

namespace fs = std::filesystem;

ToolScratch::ToolScratch(std::string name, std::string binary, std::chrono::milliseconds limit)
    : folder_(fs::temp_directory_path() / (name + "-" + std::to_string(getpid()))),
      binary_(std::move(binary)),
      limit_(limit) {}

ToolScratch::~ToolScratch() {
    // With an error_code, remove_all reports a failure here instead of throwing out of the
    // destructor, which would end the test program.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

fs::path const& ToolScratch::folder() const {
    fs::create_directories(folder_);
    return folder_;
}

ProgramRun ToolScratch::run(std::vector<std::string> const& args) const {
    std::vector<std::string> argv{binary_};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, limit_);
}

std::string readText(fs::path const& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace testsupport
