#pragma once

// A shell command run once per request, bounded in time and output, for `zarl serve`.

#include <chrono>
#include <csignal>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace zarl::tool {

// What one run of the command did.
struct CommandResult {
    enum class End {
        kExited,          // it exited: `status` is its exit status
        kSignalled,       // a signal ended it: `status` is the signal's number
        kTimedOut,        // it was still running at the time limit, and was killed
        kOutputTooLarge,  // it wrote more than the output limit, and was killed
        kStopped,         // Stop() was called while it ran (or before), and it was killed
    };
    End end = End::kExited;
    int status = 0;
    std::string output;  // its standard output, at most the output limit
    // The first line of its standard error (without the newline), at most
    // kMaxErrorLine bytes of it; the rest is read and dropped.
    std::string errorLine;
};

// Runs COMMAND through /bin/sh -c, in a process group of its own, with the environment
// of this process plus the given variables and the given bytes on its standard input;
// collects its standard output and the first line of its standard error.
//
// Bounded: the input is written as the command reads it (a command that reads none
// holds up nothing), the output is taken up to `maxOutput` bytes, and a command still
// running at `timeout` (or one that wrote too much, or one running when Stop() is
// called) is killed with its whole process group. Every command is reaped before Run
// returns; every descriptor of this process is close-on-exec, so none reaches it
// besides its standard input, output and error, and those it inherited from whoever
// started this process.
//
// The command starts with the signal mask that the constructing thread had, with
// SIGPIPE as this process found it and SIGCHLD at its default. While the object lives,
// this process ignores SIGPIPE (a command that stops reading its input makes the write
// fail instead) and takes SIGCHLD at its default (ignored, it would reap the commands
// before Run could wait for them).
//
// Run may be called from any number of threads at once; Stop from any thread. Not for
// use across fork().
class CommandRunner {
  public:
    static constexpr std::size_t kMaxErrorLine = 1024;

    // Throws Failure when the descriptor for Stop cannot be made.
    CommandRunner(std::string command, std::size_t maxOutput, std::chrono::milliseconds timeout);
    ~CommandRunner();

    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    // Runs the command once to its end. `variables` are NAME, value pairs added to the
    // environment (replacing variables of the same name). Throws Failure when it cannot
    // be started (no process or descriptor left), std::bad_alloc, and nothing else;
    // the command has ended and been reaped whenever Run returns.
    CommandResult Run(const std::vector<std::pair<std::string, std::string>>& variables,
                      const std::string& input) const;

    // Ends every run: running commands are killed (their runs end kStopped), and later
    // runs start nothing. Async-signal-safe.
    void Stop() noexcept;

  private:
    const std::string command;
    const std::size_t maxOutput;
    const std::chrono::milliseconds timeout;
    sigset_t childMask{};
    struct sigaction previousPipeAction {};
    struct sigaction previousChildAction {};
    int stopPipe[2] = {-1, -1};  // readable once Stop() was called; never read
};

}  // namespace zarl::tool
