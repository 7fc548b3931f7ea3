// Fetching decoded replies: from the reply pipe, and from memory when the
// pipe was full.
#include <algorithm>
#include <cerrno>
#include <chrono>

#include "link/instance_gate.h"
#include "base/last_error.h"
#include "port/port_io.h"

using namespace kovra;

extern "C" int receber_mensagem(unsigned char* buffer, int capacity, int timeout) {
    // Released last: the instance may be released once the guard is gone.
    const CallGuard call;
    const NoCancellation no_cancellation;
    ErrnoScope errno_scope;
    if (buffer == nullptr) return fail_with(0, EINVAL, "null reply buffer");
    if (capacity <= 0) {
        fail(EINVAL, "reply buffer capacity %d (at least 1)", capacity);
        return 0;
    }
    Instance* inst = call.instance();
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
        if (inst->stopping.load(std::memory_order_acquire))
            return fail_with(0, ECANCELED, "ended by a teardown on another thread");
        if (inst->thread_lost.load(std::memory_order_acquire))
            return fail_with(0, ECONNABORTED, kThreadLostReason);
        if (inst->hung_up.load(std::memory_order_acquire)) {
            fail(EIO, "%s: the line hung up (unplugged, or the far end closed)", inst->device.c_str());
            return 0;
        }
        if (w == WaitResult::TimedOut) {
            if (timeout <= 0) return fail_with(0, EAGAIN, "no reply waiting");
            fail(EAGAIN, "no reply within %d s", timeout);
            return 0;
        }
        if (w == WaitResult::Failed) return fail_with(0, EIO, "the reply pipe failed");
    }
}
