/* SPDX-License-Identifier: MIT */
// The wake of the send that waits for the printer's answer (ACK or NAK) to
// its frame. One per link: links never share an answer. Which byte answers
// which transmission is the AnswerWindow's to say (answer_window.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "kovra.h"

namespace kovra {

// The number of the frame after frame `n`: the receiver and the manager
// count the frames that pass between them alike, from 1, skipping 0.
constexpr std::uint32_t next_frame(std::uint32_t n) noexcept { return n == UINT32_MAX ? 1 : n + 1; }

// A futex on a change counter wakes the send: the receiver and the sender
// share no lock, and a notify with nobody waiting makes no system call.
class AnswerSignal {
public:
    // Receiver: an ACK read together with whole reply frame number `frame`
    // (next_frame()) is about to be stored. The waiting send returns only
    // once the manager has made that reply fetchable and calls
    // release_deferred() with it: the deferral is marked before the answer
    // is stored, so a send that sees the answer sees the deferral too. Tied
    // to its frame, so that the end of an earlier frame's delivery does not
    // release it. cancel_defer() when the byte did not count. 32 bits: the
    // link's fields keep the places they had when bench/run.sh measured them.
    void defer(std::uint32_t frame) noexcept { deferred_for_.store(frame, std::memory_order_seq_cst); }
    void cancel_defer() noexcept { deferred_for_.store(0, std::memory_order_seq_cst); }
    // Manager (or the receiver, for a frame it lost): frames up to `frame`
    // are done with; wakes the send whose wake was left to one of them.
    void release_deferred(std::uint32_t frame) noexcept {
        std::uint32_t waits_for = deferred_for_.load(std::memory_order_seq_cst);
        // Frame numbers wrap: `waits_for` is at or before `frame`.
        while (waits_for != 0 && static_cast<std::int32_t>(frame - waits_for) >= 0)
            if (deferred_for_.compare_exchange_weak(waits_for, 0, std::memory_order_acq_rel)) {
                notify();
                return;
            }
    }
    // Wakes the waiting send to look again (an answer, or the end of the link).
    void notify() noexcept;

    // Waits until `answer()` stands (an ACK whose reply is fetchable),
    // `ended()` is true, or the deadline passes; returns the answer, 0 for none.
    template <class Answer, class Ended>
    unsigned char wait_until(std::chrono::steady_clock::time_point deadline, Answer&& answer,
                             Ended&& ended) noexcept;

    // Whether `answer` ends the wait: a NAK does, an ACK once its frame's
    // reply is fetchable.
    bool settled(unsigned char answer) const noexcept {
        return answer != 0 && !(answer == KOVRA_ACK && deferred_for_.load(std::memory_order_seq_cst) != 0);
    }

private:
    // Sleeps while the counter still holds `seen`, at most until `deadline`;
    // false once the deadline has passed.
    bool sleep(std::uint32_t seen, std::chrono::steady_clock::time_point deadline) noexcept;

    std::atomic<std::uint32_t> changes_{0};
    std::atomic<int> waiters_{0};
    std::atomic<std::uint32_t> deferred_for_{0};  // 0: no deferral
};

template <class Answer, class Ended>
unsigned char AnswerSignal::wait_until(std::chrono::steady_clock::time_point deadline, Answer&& answer,
                                       Ended&& ended) noexcept {
    // Counted as a waiter before the first look: a notify that misses the
    // count has already changed what the look reads.
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        const std::uint32_t seen = changes_.load(std::memory_order_seq_cst);
        if (settled(answer()) || ended() || !sleep(seen, deadline)) break;
    }
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
    return answer();
}

}  // namespace kovra
