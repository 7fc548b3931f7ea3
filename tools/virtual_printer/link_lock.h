/* SPDX-License-Identifier: MIT */
// One printer per --link path: PATH.lock, locked with flock(2) for the
// printer's run and removed at its end. A printer that was killed leaves the
// file behind unlocked, so the next one takes it over (and replaces the
// stale link). A printer started while the holder is on its way out (asked
// to stop, or ending) waits for it, up to kLeavingWait, before refusing.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace kovra::vp {

class LinkLock {
public:
    static constexpr std::chrono::seconds kLeavingWait{5};

    // Locks `link` + ".lock". nullopt, with the reason in `error`, when
    // another running printer holds it or the file cannot be made.
    static std::optional<LinkLock> take(const std::string& link, std::string& error);

    // Notes in the held file that this printer is on its way out. Safe in a
    // signal handler.
    static void mark_leaving() noexcept;

    LinkLock(LinkLock&&) noexcept = default;
    LinkLock& operator=(LinkLock&&) = delete;
    ~LinkLock();  // removes the file while still holding the lock

private:
    LinkLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

    std::string path_;
    UniqueFd fd_;
};

}  // namespace kovra::vp
