/*
 * Starts a program with vfork and exec and gathers what it prints through two pipes, each drained
 * by a thread of its own. The reader threads append to the texts and count down the open streams
 * under one mutex, then wake the waiting methods through a condition variable. The end of the
 * process is noticed separately, by polling waitpid and remembering its result. Destruction stops
 * the program before joining the readers, because a reader ends only when its pipe does.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string lookUpProgram(std::string const& name) {
    if (name.find('/') != std::string::npos) return name;
    char const* path = std::getenv("PATH");
    std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        // An empty entry in PATH means the working directory: with "/opt/bin::/bin" the second
        // candidate is "./" plus the name.
        const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error("program not found in PATH: " + name);
}

size_t occurrencesOf(std::string const& text, std::string const& part) {
    size_t count = 0;
    // The search resumes behind the whole match, so "aaaa" holds "aa" twice, at 0 and 2.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

ChildProcess::ChildProcess(std::vector<std::string> const& argv, std::string const& workingDirectory) {
    // Looked up before any pipe is open, so a throw here, or from at(0) on an empty argv, leaves
    // nothing to close.
    const std::string path = lookUpProgram(argv.at(0));
    // execv takes pointers to mutable characters and a null pointer at the end. The pointers lead
    // into these copies, so the copies must not change or go away before the exec.
    std::vector<std::string> copies(argv);
    std::vector<char*> arguments;
    for (std::string& argument : copies) arguments.push_back(argument.data());
    arguments.push_back(nullptr);

    int output[2], errors[2];
    // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray write
    // end there would keep the reader from seeing the end of the stream. The duplicates dup2 makes
    // below do not inherit the flag and survive the exec.
    if (pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    if (pipe2(errors, O_CLOEXEC) != 0) {
        close(output[0]);
        close(output[1]);
        throw std::runtime_error("pipe2 failed");
    }
    const pid_t parent = getpid();
    // vfork: a fork would copy the page tables of this process, which under AddressSanitizer maps
    // gigabytes of shadow memory, for every program a test starts.
    pid_ = vfork();
    if (pid_ == 0) {
        // Only system calls until exec: the child runs in this process's memory. It ends with the
        // thread that started it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal is not sent for a parent that ended before prctl took effect; a changed
        // parent id reveals that case.
        if (getppid() != parent) _exit(127);
        int const devNull = open("/dev/null", O_RDONLY);
        if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(output[1], 1) < 0 || dup2(errors[1], 2) < 0) _exit(127);
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(127);
        execv(path.c_str(), arguments.data());
        // Reached only when execv fails. Plain exit would run this process's exit handlers and
        // flush its buffers, as the memory is shared. The caller sees exit code 127, not an
        // exception.
        _exit(127);
    }
    // A pipe reports its end only when every write end is closed, so the parent must give up its
    // own.
    close(output[1]);
    close(errors[1]);
    if (pid_ < 0) {
        close(output[0]);
        close(errors[0]);
        throw std::runtime_error("vfork failed for " + argv[0]);
    }
    outputReader_ = std::thread([this, fd = output[0]] { readInto(fd, output_); });
    errorReader_ = std::thread([this, fd = errors[0]] { readInto(fd, errors_); });
}

ChildProcess::~ChildProcess() {
    stop();
    outputReader_.join();
    errorReader_.join();
}

void ChildProcess::readInto(int fd, std::string& text) {
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(fd, buffer, sizeof buffer);
        // An interrupted read is tried again; a count of 0, or another error, ends the stream.
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        // Locked only after the read returns, so a silent program does not block those who want
        // the text so far.
        std::lock_guard<std::mutex> lock(mutex_);
        text.append(buffer, static_cast<size_t>(count));
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    --openStreams_;
    changed_.notify_all();
}

bool ChildProcess::waitForOutput(std::string const& text, std::chrono::milliseconds timeout, size_t occurrences) {
    return waitForOutput([&](std::string const& output) { return occurrencesOf(output, text) >= occurrences; },
                         timeout);
}

bool ChildProcess::waitForOutput(std::function<bool(std::string const&)> const& accepts,
                                 std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs with the mutex held, so `accepts` must not call standardOutput() or
    // another method that locks it. Both streams being closed ends the wait early, as no more text
    // can come.
    changed_.wait_for(lock, timeout, [&] { return accepts(output_) || openStreams_ == 0; });
    return accepts(output_);
}

bool ChildProcess::reap(bool block) {
    // Once waitpid has returned the process, its id may be given to another one, so it must not be
    // waited for or signalled again.
    if (reaped_) return true;
    for (;;) {
        // With WNOHANG the result is 0 while the program still runs, which falls through to false.
        const pid_t done = waitpid(pid_, &status_, block ? 0 : WNOHANG);
        if (done == pid_) return reaped_ = true;
        if (done < 0 && errno == EINTR) continue;
        return false;
    }
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    // Reaps before looking at the clock, so a timeout of zero still notices a program that has
    // ended.
    while (!reap(false)) {
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The last lines may still be in the pipes.
    std::unique_lock<std::mutex> lock(mutex_);
    // Limited, because a process the program left behind can hold the pipes open.
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return openStreams_ == 0; });
    if (!WIFEXITED(status_)) return std::nullopt;
    return WEXITSTATUS(status_);
}

bool ChildProcess::running() { return !reap(false); }

void ChildProcess::stop() {
    if (reap(false)) return;
    kill(pid_, SIGTERM);
    // waitForExit gives nothing both on a timeout and after death by a signal, the usual result of
    // SIGTERM; `reaped_` tells the two apart.
    if (waitForExit(std::chrono::seconds(1)) || reaped_) return;
    kill(pid_, SIGKILL);
    reap(true);
}

std::string ChildProcess::standardOutput() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
}

std::string ChildProcess::standardError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

ProgramRun runProgram(std::vector<std::string> const& argv, std::chrono::milliseconds timeout,
                      std::string const& workingDirectory) {
    ChildProcess program(argv, workingDirectory);
    ProgramRun run;
    run.exitCode = program.waitForExit(timeout);
    // Does nothing if the program has ended. After an overrun it ends the program, but exitCode
    // stays empty.
    program.stop();
    run.output = program.standardOutput();
    run.errors = program.standardError();
    return run;
}

}  // namespace testsupport
