// SPDX-License-Identifier: MIT
#include "link/link.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/last_error.h"

namespace kovra {
namespace {
thread_local Link* t_current_link = nullptr;

void signal_event(const UniqueFd& fd) noexcept {
    const uint64_t one = 1;
    (void)!::write(fd.get(), &one, sizeof one);
}
}  // namespace

void set_current_link(Link* link) noexcept { t_current_link = link; }
Link* current_link() noexcept { return t_current_link; }

// Bytes are traced before they are written: the printer's answer may be
// read (and traced) before the write call has returned.
void Link::write_answer(unsigned char byte) noexcept {
    if (stopping.load(std::memory_order_acquire)) return;
    if (trace) trace->written({&byte, 1});
    writer.answer(byte, stop.get());
}

bool Link::write_frame(const unsigned char* frame, int length) noexcept {
    if (trace) trace->written({frame, static_cast<std::size_t>(length)});
    if (writer.frame({frame, static_cast<std::size_t>(length)}, calls_end.get(), [this] { return ended(); }))
        return true;
    if (trace) trace->event("write failed");
    return false;
}

void Link::wake_calls() noexcept {
    signal_event(calls_end);
    answer.notify();
    writer.wake();
    queue.wake();
}

void Link::note_hang_up() noexcept {
    if (hung_up.exchange(true, std::memory_order_acq_rel)) return;
    if (trace) trace->event("line hung up");
    wake_calls();
}

void Link::note_thread_lost() noexcept {
    if (thread_lost.exchange(true, std::memory_order_acq_rel)) return;
    wake_calls();
}

void Link::note_stop() noexcept {
    stopping.store(true, std::memory_order_release);
    signal_event(stop);
    wake_calls();
}

int fail_ended(const Link& link) noexcept {
    if (link.stopping.load(std::memory_order_acquire))
        return fail_with(0, ECANCELED,
                         link.instance ? "ended by a teardown on another thread" : "the link was closed meanwhile");
    if (link.thread_lost.load(std::memory_order_acquire)) return fail_with(0, ECONNABORTED, kThreadLostReason);
    fail(EIO, "%s: the line hung up (unplugged, or the far end closed)", link.device.c_str());
    return 0;
}

void Link::drop_descriptors_after_fork() noexcept {
    for (UniqueFd* fd : {&port, &line, &reply_read, &reply_write, &reply_feed, &stop, &calls_end,
                         &frame_read, &frame_write}) {
        const int raw = fd->release();
        if (raw >= 0) ::close(raw);
    }
}

}  // namespace kovra
