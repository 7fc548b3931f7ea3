/*
 * Puts answers and frames on the line and wakes the calls that wait for the printer or for the end
 * of the link. Hang-up and loss of the manager thread take the same path: set the flag, signal
 * calls_end, then notify, so a woken send finds the flag already set.
 */
#include "link/instance.h"

#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include <cerrno>

#include "port/port_io.h"
#include "base/shared_globals.h"

// The kernel reads changes_ as a plain 32-bit word, so the atomic must have exactly that size and
// use no lock.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

namespace kovra {
namespace {
thread_local bool t_library_thread = false;

void signal_event(const UniqueFd& fd) noexcept {
    const uint64_t one = 1;
    (void)!::write(fd.get(), &one, sizeof one);
}
}  // namespace

void mark_library_thread() noexcept { t_library_thread = true; }
bool on_library_thread() noexcept { return t_library_thread; }

void AnswerSignal::notify() noexcept {
    // Raised before the waiter count is read, the reverse of wait_until()'s order: either this
    // thread sees the waiter, or the waiter reads the new count.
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
    // A negative time would fail with EINVAL, which the test below does not take for a time-out,
    // and the caller would loop.
    if (at <= 0) return false;
    const timespec until{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
    // Returns at a change, a time-out or a spurious wake-up; the caller looks again.
    const long r = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&changes_),
                           FUTEX_WAIT_BITSET_PRIVATE, seen, &until, nullptr, FUTEX_BITSET_MATCH_ANY);
    // EAGAIN (the counter had already moved on from `seen`) and EINTR also return true.
    return !(r != 0 && errno == ETIMEDOUT);
}

// Bytes are traced before they are written: the printer's answer may be
// read (and traced) before the write call has returned.
void Instance::write_answer(unsigned char byte) noexcept {
    std::lock_guard lock(write_mutex);
    // Tested with the lock held, because teardown may begin while this thread waits for its turn.
    if (stopping.load(std::memory_order_acquire)) return;
    if (trace) trace->written({&byte, 1});
    if (!write_all_until(line.get(), &byte, 1, stop.get()) && trace) trace->event("write failed");
}

bool Instance::write_frame(const unsigned char* frame, int length) noexcept {
    std::lock_guard lock(write_mutex);
    if (trace) trace->written({frame, static_cast<std::size_t>(length)});
    if (write_all_until(line.get(), frame, static_cast<std::size_t>(length), calls_end.get()))
        return true;
    if (trace) trace->event("write failed");
    return false;
}

void Instance::note_hang_up() noexcept {
    // Only the first caller gets past the exchange, so the event is traced and signalled once.
    if (hung_up.exchange(true, std::memory_order_acq_rel)) return;
    if (trace) trace->event("line hung up");
    signal_event(calls_end);
    answer.notify();
}

void Instance::note_thread_lost() noexcept {
    if (thread_lost.exchange(true, std::memory_order_acq_rel)) return;
    signal_event(calls_end);
    answer.notify();
}

void Instance::drop_descriptors_after_fork() noexcept {
    for (UniqueFd* fd : {&port, &line, &reply_read, &reply_write, &reply_feed, &stop, &calls_end,
                         &frame_read, &frame_write}) {
        // Released first, so that the UniqueFd no longer owns a number that is about to be closed.
        const int raw = fd->release();
        if (raw >= 0) ::close(raw);
    }
}

}  // namespace kovra
