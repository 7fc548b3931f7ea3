// SPDX-License-Identifier: MIT
// Fetching replies: the instance's bytes from the reply pipe (and from
// memory when the pipe was full); a link's whole replies, one per call.
#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/last_error.h"
#include "link/instance_gate.h"
#include "link/link_calls.h"
#include "link/link_registry.h"
#include "port/port_io.h"

namespace kovra {
int instance_fetch(unsigned char* buffer, int capacity, int timeout) noexcept {
    // Released last: the instance may be released once the guard is gone.
    const CallGuard call;
    const NoCancellation no_cancellation;
    ErrnoScope errno_scope;
    if (buffer == nullptr) return fail_with(0, EINVAL, "null reply buffer");
    if (capacity <= 0) {
        fail(EINVAL, "reply buffer capacity %d (at least 1)", capacity);
        return 0;
    }
    Link* inst = call.instance();
    if (inst == nullptr) return fail_with(0, ENOTCONN, "no interface instance is open (set one up first)");

    using namespace std::chrono;
    // Seconds in an int fit a steady_clock time point without overflow.
    const auto deadline = steady_clock::now() + seconds(std::max(timeout, 0));
    // Taking at most `capacity` bytes leaves the rest waiting for the next call.
    const size_t want = static_cast<size_t>(std::min(capacity, LINK_BUFFER_SIZE));
    // A reply the manager has just put in the pipe (the send that returned
    // with it, or a fetch from the callback) is taken without a wait.
    if (inst->replies.likely_in_pipe())
        if (const size_t n = inst->replies.take(buffer, want)) return static_cast<int>(n);
    for (;;) {
        // Waits first: a reply already waiting makes the poll return at once,
        // and one still on its way costs no read that finds nothing.
        const WaitResult w = wait_for(inst->reply_read.get(), POLLIN, inst->calls_end.get(), deadline);
        // What arrived before a teardown or a hang-up is still handed out.
        if (const size_t n = inst->replies.take(buffer, want)) return static_cast<int>(n);
        if (inst->ended()) return fail_ended(*inst);
        if (w == WaitResult::TimedOut) {
            if (timeout <= 0) return fail_with(0, EAGAIN, "no reply waiting");
            fail(EAGAIN, "no reply within %d s", timeout);
            return 0;
        }
        if (w == WaitResult::Failed) return fail_with(0, EIO, "the reply pipe failed");
    }
}

int link_fetch(int id, unsigned char* buffer, int capacity, int timeout_ms) noexcept {
    const LinkRef ref(id);
    const NoCancellation no_cancellation;
    ErrnoScope errno_scope;
    Link* link = ref.get();
    if (link == nullptr) return fail_with(0, EBADF, "no open link with this handle (closed, or never opened)");
    if (buffer == nullptr) return fail_with(0, EINVAL, "null reply buffer");
    if (timeout_ms < -1) {
        fail(EINVAL, "timeout of %d ms (0: one look, -1: no limit, or a positive time)", timeout_ms);
        return 0;
    }
    const size_t room = capacity > 0 ? static_cast<size_t>(capacity) : 0;
    // The end of the link, for the wait: every reply it delivered is in the
    // queue once the manager has finished the line's frames.
    const auto over = [link] {
        return link->stopping.load(std::memory_order_acquire) || link->line_done.load(std::memory_order_acquire) ||
               link->thread_lost.load(std::memory_order_acquire);
    };
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(std::max(timeout_ms, 0));
    for (bool waited = false;; waited = true) {
        size_t length = 0;
        switch (link->queue.take(buffer, room, &length)) {
            case ReplyQueue::Take::Reply:
                return static_cast<int>(length);
            case ReplyQueue::Take::TooSmall:
                fail(EMSGSIZE, "the next reply has %zu bytes, the buffer holds %d (the reply stays first in line)",
                     length, capacity);
                return 0;
            case ReplyQueue::Take::Empty:
                break;
        }
        if (over()) return fail_ended(*link);
        if (timeout_ms == 0 || (waited && timeout_ms > 0 && steady_clock::now() >= deadline)) {
            if (timeout_ms == 0) return fail_with(0, EAGAIN, "no reply waiting");
            fail(EAGAIN, "no reply within %d ms", timeout_ms);
            return 0;
        }
        if (timeout_ms < 0)
            link->queue.wait(over);
        else
            link->queue.wait_until(deadline, over);
    }
}

}  // namespace kovra
