/* SPDX-License-Identifier: MIT */
// Standard error pointed somewhere else for a test, and back at the end.
#pragma once

#include <unistd.h>

namespace kovra::test {

struct StderrTo {
    explicit StderrTo(int fd) : saved(dup(STDERR_FILENO)) { dup2(fd, STDERR_FILENO); }
    ~StderrTo() {
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    StderrTo(const StderrTo&) = delete;
    StderrTo& operator=(const StderrTo&) = delete;
    int saved;
};

}  // namespace kovra::test
