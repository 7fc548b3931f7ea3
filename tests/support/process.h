/* SPDX-License-Identifier: MIT */
// Runs a program as a child process and collects its standard output and
// exit status.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace kovra::test {

struct ProcessResult {
    std::string out;      // standard output, byte for byte
    int status = -1;      // exit status 0-255, or -1 when killed or timed out
    bool timed_out = false;
};

// Path of a program built into the build tree's bin directory.
std::string program_path(const std::string& name);

// Runs `path` with `args` in `cwd` (empty: the current directory). The child
// gets SIGKILL when `limit` runs out. stderr goes to the test's stderr.
ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          const std::string& cwd = "",
                          std::chrono::milliseconds limit = std::chrono::seconds(30));

// A child left running, for programs that never end by themselves. Its
// stdout is read through a pipe; the destructor kills it.
class RunningProcess {
public:
    RunningProcess(const std::string& path, const std::vector<std::string>& args,
                   const std::string& cwd = "");
    ~RunningProcess();
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    // Reads stdout until `needle` has appeared or `wait` ran out; returns all
    // read so far.
    const std::string& read_until(const std::string& needle, std::chrono::milliseconds wait);
    // Kills the child (SIGTERM, then SIGKILL) and returns everything it printed.
    std::string stop();
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int out_fd_ = -1;
    std::string out_;
};

// Runs `child` in a forked process; returns its exit status (100 + the
// signal when a signal ended it).
template <class F>
int in_child(F&& child) {
    const pid_t pid = fork();
    if (pid == 0) _exit(child());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

}  // namespace kovra::test
