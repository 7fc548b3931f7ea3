/* SPDX-License-Identifier: MIT */
// A program run as a child with its standard output and error on
// descriptors the test chooses: a pipe it reads at its own pace, a
// pseudo-terminal, or a capture that never blocks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace kovra::test {

// An anonymous in-memory file to give a child as stdout or stderr: writes
// to it never block, and it holds everything written.
class Capture {
public:
    Capture();  // throws std::runtime_error
    int fd() const { return fd_.get(); }
    std::string text() const;

private:
    UniqueFd fd_;
};

class ChildProgram {
public:
    // Starts the build's bin/<program> in `cwd` with stdout on `out_fd` and
    // stderr on `err_fd`, every signal unblocked. Throws std::runtime_error.
    ChildProgram(const std::string& program, const std::vector<std::string>& args,
                 const std::string& cwd, int out_fd, int err_fd);
    ~ChildProgram();  // kills and reaps the child when it still runs
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // Waits up to `limit` for the child to end. Its exit status, or -1 when
    // a signal ended it or it had to be killed at the limit.
    int wait(std::chrono::milliseconds limit);
    bool running() const;

private:
    pid_t pid_ = -1;
};

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;
};

// Runs the program to its end with both streams captured.
Outcome run_captured(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

// True when `err` is one line, "<program>: " and a reason that mentions
// `naming`: what the programs print after a failed library call.
bool one_reason_line(const std::string& err, const std::string& program, const std::string& naming = "");

}  // namespace kovra::test
