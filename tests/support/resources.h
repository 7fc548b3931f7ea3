// What a process holds right now, for tests that check nothing leaks.
#pragma once

#include <sys/types.h>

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

}  // namespace kovra::test
