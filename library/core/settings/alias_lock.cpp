// SPDX-License-Identifier: MIT
// The lock of DevX and DevY, and fork: int_read may run on one thread while
// another forks, and the child must find the lock free.
#include <pthread.h>

#include "settings/alias_paths.h"

namespace kovra {
namespace {

std::mutex g_alias_mutex;

void before_fork() noexcept { g_alias_mutex.lock(); }
// The forking thread holds it in parent and child alike.
void after_fork() noexcept { g_alias_mutex.unlock(); }

// From load on; unloading the library removes it again.
[[maybe_unused]] const int g_fork_handler = pthread_atfork(before_fork, after_fork, after_fork);

}  // namespace

std::mutex& alias_mutex() noexcept { return g_alias_mutex; }

}  // namespace kovra
