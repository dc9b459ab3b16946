#pragma once

#include <string>
#include <vector>

namespace batch {

// The files of one run, written under temporary names beside their final ones and renamed into
// place only when every one of them is written: a failed or interrupted run leaves nothing behind.
//
// The run holds NAME.lock beside its files from the start (which also proves the folder writable
// before any work), so a second run on the same --output is refused instead of mixing its files
// with the first one's. SIGINT, SIGTERM and SIGHUP remove the temporary files and the lock before
// the program ends by the signal; one that comes while the files are renamed waits for the last
// rename.
//
// For the tests, the environment variable LENSQUIRE_BATCH_FAULT makes one step go wrong for real:
// "fail:SUFFIX" stages the file whose final name ends in SUFFIX in a folder that does not exist,
// so that writing it fails; "signal:SUFFIX" sends the program SIGINT when that file is staged.
class OutputFiles {
public:
    // Takes the lock of `output` (the --output name); throws std::runtime_error with the line to
    // show when the folder is not writable or another run holds the lock.
    explicit OutputFiles(std::string const& output);
    ~OutputFiles();  // removes every temporary file not committed, then the lock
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
    std::string lockPath_;
    int lockFd_ = -1;
    bool committed_ = false;
};

// Throws std::runtime_error naming `path` when its folder does not exist or is not writable.
void checkWritableFolder(std::string const& path, std::string const& what);

}  // namespace batch
