#pragma once

#include <string>
#include <vector>

namespace batch {

// The files of one run, written under temporary names beside their final ones and renamed into
// place only when the whole run has succeeded: a failed run leaves no partial result behind.
class OutputFiles {
public:
    OutputFiles() = default;
    ~OutputFiles();  // removes every temporary file not committed
    OutputFiles(OutputFiles const&) = delete;
    OutputFiles& operator=(OutputFiles const&) = delete;

    // The temporary path to write `finalPath` to; it keeps the extension, so writers that choose
    // the format by it still work. `finalPath` may not end in ".json" for a path handed to
    // SaveResult, which appends it: see stageResult.
    std::string stage(std::string const& finalPath);
    // For Calibrator::SaveResult, which appends ".json" to the name it gets: the name to pass, for
    // the final file `finalStem` + ".json".
    std::string stageResult(std::string const& finalStem);

    // Renames every staged file to its final name; false (and the error in `problem`) when one fails.
    bool commit(std::string& problem);
    std::vector<std::string> const& finalPaths() const { return finals_; }

private:
    std::vector<std::string> temporaries_;
    std::vector<std::string> finals_;
    bool committed_ = false;
};

}  // namespace batch
