/* SPDX-License-Identifier: MIT */
// What a process holds right now, for tests that check nothing leaks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <set>
#include <string>

namespace kovra::test {

// The numbers of the process's open descriptors.
std::set<int> open_fds();
// The number of threads in the process.
std::size_t thread_count();
// The name of the process's thread `tid` (its comm), empty when it is gone.
std::string thread_name(pid_t tid);
// Waits until the process's thread `tid` sleeps in the kernel (state S: in
// a futex, poll, read...), for tests that act once another thread waits
// inside a call; false when it does not within `limit` or is gone.
bool wait_until_asleep(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Waits until process `pid` is stopped (state T: SIGSTOP); false when it is
// not within `limit` or is gone.
bool wait_until_stopped(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kovra::test
