#pragma once

#include <chrono>
#include <string>

// Records what the process writes to standard output (the library's log) in a file that can be
// read while threads go on writing, unlike gtest's capture; standard output is restored at the end.
namespace testsupport {

class StdoutRecorder {
public:
    StdoutRecorder();
    ~StdoutRecorder();
    StdoutRecorder(StdoutRecorder const&) = delete;
    StdoutRecorder& operator=(StdoutRecorder const&) = delete;

    // Everything written since the recorder started.
    std::string text() const;
    // Waits until the text holds `part` at least `count` times; false when it does not within `limit`.
    bool waitFor(std::string const& part, size_t count, std::chrono::milliseconds limit) const;

private:
    int saved_ = -1;  // the original standard output
    int file_ = -1;
    std::string path_;
};

// How often `part` occurs in `text`, not overlapping.
size_t occurrences(std::string const& text, std::string const& part);

}  // namespace testsupport
