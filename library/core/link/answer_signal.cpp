// SPDX-License-Identifier: MIT
#include "link/answer_signal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>


static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

namespace kovra {

void AnswerSignal::notify() noexcept {
    changes_.fetch_add(1, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) > 0)
        (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&changes_), FUTEX_WAKE_PRIVATE, INT_MAX,
                      nullptr, nullptr, 0);
}

bool AnswerSignal::sleep(std::uint32_t seen, std::chrono::steady_clock::time_point deadline) noexcept {
    using namespace std::chrono;
    // An absolute deadline on CLOCK_MONOTONIC, steady_clock's clock: no
    // clock reading per wait.
    const auto at = duration_cast<nanoseconds>(deadline.time_since_epoch()).count();
    if (at <= 0) return false;
    const timespec until{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
    // Returns at a change, a time-out or a spurious wake-up; the caller looks again.
    const long r = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&changes_),
                           FUTEX_WAIT_BITSET_PRIVATE, seen, &until, nullptr, FUTEX_BITSET_MATCH_ANY);
    return !(r != 0 && errno == ETIMEDOUT);
}

}  // namespace kovra
