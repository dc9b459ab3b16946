#pragma once

#include "ChildProcess.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// A test program's own folder for the files it writes, and runs of a command-line tool to its end.
namespace testsupport {

class ToolScratch {
public:
    // `name` names the folder (with our process id, under the temporary directory); `binary` is the
    // tool's path, each run of it ends within `limit` (then it is killed).
    ToolScratch(std::string name, std::string binary, std::chrono::milliseconds limit);
    // Removes the folder with everything in it.
    ~ToolScratch();
    ToolScratch(ToolScratch const&) = delete;
    ToolScratch& operator=(ToolScratch const&) = delete;

    // The folder, made on first use.
    std::filesystem::path const& folder() const;
    // The tool with `args`, run to its end.
    ProgramRun run(std::vector<std::string> const& args) const;

private:
    std::filesystem::path folder_;
    std::string binary_;
    std::chrono::milliseconds limit_;
};

// The whole text of a file; empty when it cannot be read.
std::string readText(std::filesystem::path const& path);

}  // namespace testsupport
