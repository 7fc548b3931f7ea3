/* SPDX-License-Identifier: MIT */
// Failing calls that need a second process: one that runs without root's
// privileges, and one that holds a port the way another application would.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "outcome.h"
#include "base/unique_fd.h"

namespace kovra::test {

// Runs `call` in a child that has dropped to uid and gid 65534 (no
// supplementary groups) when it starts as root. nullopt, with the reason in
// `why_not`, when the child could not drop.
std::optional<Outcome> outcome_unprivileged(const std::function<int()>& call, std::string& why_not);

// A child process that takes a port with `take` (true: held) and keeps it
// until the holder is destroyed.
class PortHolder {
public:
    explicit PortHolder(const std::function<bool()>& take);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    // The child holds the port.
    bool holding() const { return holding_; }

private:
    pid_t pid_ = -1;
    UniqueFd release_;
    bool holding_ = false;
};

}  // namespace kovra::test
