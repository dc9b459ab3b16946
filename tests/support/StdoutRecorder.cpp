/*
 * Points the standard output descriptor at a temporary file for the recorder's lifetime and reads
 * that file back on demand. Text still in the stdio buffer belongs to neither place yet, so it is
 * flushed before each switch and each read.
 */
#include "StdoutRecorder.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

StdoutRecorder::StdoutRecorder() {
    std::fflush(stdout);
    char name[] = "/tmp/lensquire-stdout-XXXXXX";
    file_ = mkstemp(name);
    if (file_ < 0) throw std::runtime_error("cannot create a file for standard output");
    path_ = name;
    saved_ = dup(STDOUT_FILENO);
    dup2(file_, STDOUT_FILENO);
}

StdoutRecorder::~StdoutRecorder() {
    // Flushed while the descriptor still leads to the file, or the last recorded text would come
    // out on the restored output.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(file_);
    unlink(path_.c_str());
}

std::string StdoutRecorder::text() const {
    std::fflush(stdout);
    std::string all;
    char buffer[4096];
    off_t offset = 0;
    ssize_t got;
    // pread leaves the file offset alone. Standard output shares that offset through dup2, so an
    // ordinary read with seeks would move the place where other threads write.
    while ((got = pread(file_, buffer, sizeof buffer, offset)) > 0) {
        all.append(buffer, static_cast<size_t>(got));
        offset += got;
    }
    return all;
}

bool StdoutRecorder::waitFor(std::string const& part, size_t count, std::chrono::milliseconds limit) const {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    // The text is checked before the deadline, so even a zero limit gets one look.
    while (occurrences(text(), part) < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

size_t occurrences(std::string const& text, std::string const& part) {
    // An empty part would match at the same place forever in the loop below.
    if (part.empty()) return 0;
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

}  // namespace testsupport
