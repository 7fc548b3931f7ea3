// What a process holds right now, for tests that check nothing leaks.
#pragma once

#include <cstddef>
#include <set>

namespace kovra::test {

// The numbers of the process's open descriptors.
std::set<int> open_fds();
// The number of threads in the process.
std::size_t thread_count();

}  // namespace kovra::test
