/*
 * Makes the output files of a run appear together, and keeps two runs from writing the same
 * output. The constructor takes a lock file; stage() then hands out a temporary path for each
 * final one, the caller writes there, and commit() renames them all. The destructor removes
 * uncommitted temporaries and the lock. A process-wide table of paths lets the signal handler do
 * the same clean-up when the run is interrupted, so each path is registered before its file is
 * written.
 */
#include "OutputFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace batch {
namespace fs = std::filesystem;

namespace {

// The paths a signal handler removes: filled before each file is written, read by the handler
// with no lock and no allocation. A slot once filled stays filled; a removed file is cleared by
// setting its slot to null.
constexpr int MAX_REMOVALS = 4096;
std::atomic<char*> removals[MAX_REMOVALS];
// Slots below this number have been filled; some may be null again.
std::atomic<int> removalCount{0};
// While true, the handler only notes the signal and commit() acts on it afterwards.
std::atomic<bool> renaming{false};
std::atomic<int> pendingSignal{0};

// Uses only atomics and calls that are allowed in a signal handler. Restoring the default action
// and raising the signal again makes the process end by that signal, so its parent sees the true
// cause.
void onSignal(int signal) {
    if (renaming.load()) {
        pendingSignal.store(signal);  // the last rename ends the run with it
        return;
    }
    int const count = removalCount.load();
    for (int i = 0; i < count; ++i) {
        char const* path = removals[i].load();
        if (path) unlink(path);
    }
    std::signal(signal, SIG_DFL);
    raise(signal);
}

void installHandlers() {
    // A static local is initialised once, so further OutputFiles objects do not install the
    // handlers again.
    static bool const installed = [] {
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction action {};
            action.sa_handler = onSignal;
            sigemptyset(&action.sa_mask);
            sigaction(signal, &action, nullptr);
        }
        return true;
    }();
    (void)installed;
}

// The slot of the path, or -1 when all are taken (the file is then only removed by the destructor).
int addRemoval(std::string const& path) {
    // Load and store are separate steps, so paths must be registered from one thread at a time.
    int const slot = removalCount.load();
    if (slot >= MAX_REMOVALS) return -1;
    char* copy = strdup(path.c_str());
    removals[slot].store(copy);
    // Raised only after the slot is filled, so a handler that interrupts here never reads a slot
    // not yet set.
    removalCount.store(slot + 1);
    return slot;
}

void dropRemoval(std::string const& path) {
    int const count = removalCount.load();
    for (int i = 0; i < count; ++i) {
        char* stored = removals[i].load();
        if (stored && path == stored) {
            removals[i].store(nullptr);
            // Left allocated: a handler running now may still read it.
            return;
        }
    }
}

// For process 1234, out/cam.json becomes out/cam.partial-1234.json. Staying in the same folder
// keeps the rename within one file system, and keeping the extension serves writers that choose
// their format by it.
std::string temporaryFor(fs::path const& path) {
    const std::string marker = ".partial-" + std::to_string(getpid());
    return (path.parent_path() / (path.stem().string() + marker + path.extension().string())).string();
}

std::string folderOf(std::string const& path) {
    // A bare file name has no parent path; it stands for the current folder.
    const fs::path folder = fs::path(path).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

bool endsWith(std::string const& text, std::string const& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The step LENSQUIRE_BATCH_FAULT names for `finalPath`: "fail", "signal" or nothing.
std::string faultFor(std::string const& finalPath) {
    char const* fault = std::getenv("LENSQUIRE_BATCH_FAULT");
    if (!fault) return "";
    const std::string text(fault);
    size_t const colon = text.find(':');
    // Split at the first colon: "signal:cam.json" gives "signal" for any final path ending in
    // cam.json.
    if (colon == std::string::npos || !endsWith(finalPath, text.substr(colon + 1))) return "";
    return text.substr(0, colon);
}

}  // namespace

void checkWritableFolder(std::string const& path, std::string const& what) {
    const std::string folder = folderOf(path);
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        throw std::runtime_error("the folder of " + what + " '" + path + "', '" + folder + "', does not exist");
    }
    // Creating a file in a folder takes both write and search permission on it.
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        throw std::runtime_error("cannot write in the folder '" + folder + "' of " + what + " '" + path +
                                 "': " + std::strerror(errno));
    }
}

OutputFiles::OutputFiles(std::string const& output) : lockPath_(output + ".lock") {
    checkWritableFolder(output, "--output");
    installHandlers();
    // A lock file that another run unlinked between our open and our lock is not the lock: try again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Opening does not claim anything yet, since the file may be left from an earlier run; the
        // flock below decides. O_CLOEXEC keeps programs started from here from inheriting the
        // descriptor and with it the lock.
        int const fd = open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            throw std::runtime_error("cannot write in the folder '" + folderOf(output) + "' of --output '" + output +
                                     "': cannot create '" + lockPath_ + "': " + std::strerror(errno));
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Saved because close() may change errno. The descriptor is closed by hand as the
            // destructor does not run when a constructor throws.
            int const cause = errno;
            close(fd);
            if (cause == EWOULDBLOCK) {
                throw std::runtime_error("another run is writing the files of --output '" + output + "' ('" +
                                         lockPath_ + "' is held); wait for it to end or give another --output");
            }
            throw std::runtime_error("cannot lock '" + lockPath_ + "': " + std::strerror(cause));
        }
        // Compares the locked file with the one now at the path, by inode and device. If the
        // previous holder unlinked it in between, the lock is on a file without a name, and
        // another run could lock a new one at the same path.
        struct stat held {
        }, named{};
        if (fstat(fd, &held) == 0 && stat(lockPath_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            lockFd_ = fd;
            addRemoval(lockPath_);
            return;
        }
        close(fd);
    }
    throw std::runtime_error("cannot lock '" + lockPath_ + "': other runs keep replacing it");
}

OutputFiles::~OutputFiles() {
    std::error_code ignored;
    if (!committed_) {
        for (std::string const& temporary : temporaries_) {
            // After a commit that failed halfway, some temporaries have already been renamed;
            // removing a missing file is no error.
            fs::remove(temporary, ignored);
            dropRemoval(temporary);
        }
    }
    if (lockFd_ >= 0) {
        // Unlinked while the lock is still held. After close() another run could take the lock on
        // this file, and the unlink would then remove the lock of that run.
        unlink(lockPath_.c_str());
        dropRemoval(lockPath_);
        close(lockFd_);
    }
}

// Returns the path the caller must write before commit(). Registration comes before the return, so
// an interruption during the write still finds the path in the table.
std::string OutputFiles::stage(std::string const& finalPath) {
    const std::string fault = faultFor(finalPath);
    std::string temporary = temporaryFor(finalPath);
    // A path inside a folder expected not to exist makes the caller's own write fail, which
    // exercises its error handling.
    if (fault == "fail")
        temporary = (fs::path(folderOf(finalPath)) / "no-such-folder" / "x").string() +
                    fs::path(finalPath).extension().string();
    addRemoval(temporary);
    temporaries_.push_back(temporary);
    finals_.push_back(finalPath);
    if (fault == "signal") raise(SIGINT);
    return temporaries_.back();
}

// For writers that append ".json" themselves: the stem out/cam gives out/cam.partial-1234, and
// commit() looks for that name with the extension. The 5 is the length of ".json".
std::string OutputFiles::stageResult(std::string const& finalStem) {
    const std::string temporary = stage(finalStem + ".json");
    return temporary.substr(0, temporary.size() - 5);
}

bool OutputFiles::commit(std::string& problem) {
    // Everything is checked before the first rename, so a missing file or a folder in the way
    // leaves all the final files as they were.
    for (size_t i = 0; i < temporaries_.size(); ++i) {
        std::error_code error;
        if (!fs::is_regular_file(temporaries_[i], error)) {
            problem = "the file '" + finals_[i] + "' was not written";
            return false;
        }
        if (fs::is_directory(finals_[i], error)) {
            problem = "cannot write '" + finals_[i] + "': a folder of that name is in the way";
            return false;
        }
    }
    // From here a signal waits, since ending between two renames would leave new files beside old
    // ones.
    renaming.store(true);
    bool renamed = true;
    // Stops at the first failure; files renamed before it keep their final names.
    for (size_t i = 0; i < temporaries_.size() && renamed; ++i) {
        std::error_code error;
        fs::rename(temporaries_[i], finals_[i], error);
        if (error) {
            problem = "cannot write '" + finals_[i] + "': " + error.message();
            renamed = false;  // the destructor removes what is left
        }
    }
    committed_ = renamed;
    // Must happen before `renaming` is cleared, as the handler may act on the table again from
    // then on.
    for (std::string const& temporary : temporaries_) dropRemoval(temporary);
    renaming.store(false);
    // Delivers a signal that came during the renames. Raising it with the default action ends the
    // process without running the destructor, so the lock file is unlinked here first.
    if (int const signal = pendingSignal.exchange(0)) {
        if (lockFd_ >= 0) unlink(lockPath_.c_str());
        std::signal(signal, SIG_DFL);
        raise(signal);
    }
    return renamed;
}

}  // namespace batch
