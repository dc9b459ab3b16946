#pragma once

// A program run by a test as a separate process, with its standard output and standard error kept
// apart and readable while it runs: the tests play the operator of the command-line tool by
// waiting for the lines it prints.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The path of a program: a name with a '/' as it is, else the first executable of that name in
// PATH. Throws std::runtime_error when there is none.
std::string lookUpProgram(std::string const& name);

class ChildProcess {
public:
    // Starts argv[0] (a path, or a name looked up in PATH) in `workingDirectory` (empty: ours),
    // with /dev/null as standard input and our environment. Throws std::runtime_error when it
    // cannot be started.
    explicit ChildProcess(std::vector<std::string> const& argv, std::string const& workingDirectory = "");
    // Kills the program if it still runs.
    ~ChildProcess();
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;

    // Waits until standard output holds `text` at least `occurrences` times; false when the program
    // ends or the time runs out first.
    bool waitForOutput(std::string const& text, std::chrono::milliseconds timeout, size_t occurrences = 1);
    // Waits until `accepts` holds for the standard output so far; false as above.
    bool waitForOutput(std::function<bool(std::string const&)> const& accepts, std::chrono::milliseconds timeout);
    // The exit code (0 to 255) once the program has ended; nothing when it still runs after
    // `timeout`, or was ended by a signal.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    bool running();
    // Ends the program: SIGTERM, then SIGKILL when it has not ended within a second.
    void stop();

    std::string standardOutput() const;
    std::string standardError() const;

private:
    void readInto(int fd, std::string& text);
    bool reap(bool block);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    std::string errors_;
    int openStreams_ = 2;
    std::thread outputReader_;
    std::thread errorReader_;
};

// How often `part` occurs in `text`, without overlaps.
size_t occurrencesOf(std::string const& text, std::string const& part);

// Runs a program to its end (at most `timeout`, then it is killed).
struct ProgramRun {
    std::optional<int> exitCode;  // nothing when it overran or was ended by a signal
    std::string output;
    std::string errors;
};
ProgramRun runProgram(std::vector<std::string> const& argv, std::chrono::milliseconds timeout,
                      std::string const& workingDirectory = "");

}  // namespace testsupport
