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

// A futex on a change counter wakes the send: the receiver and the sender
// share no lock, and a notify with nobody waiting makes no system call.
class AnswerSignal {
public:
    // Receiver: an ACK read together with a whole reply frame is about to
    // be stored. The waiting send returns only once the manager has made
    // that reply fetchable and calls release_deferred(): the deferral is
    // marked before the answer is stored, so a send that sees the answer
    // sees the deferral too. cancel_defer() when the byte did not count.
    void defer() noexcept { deferred_.store(true, std::memory_order_seq_cst); }
    void cancel_defer() noexcept { deferred_.store(false, std::memory_order_seq_cst); }
    // Manager: wakes the send whose wake was left to it, if any.
    void release_deferred() noexcept {
        if (deferred_.exchange(false, std::memory_order_acq_rel)) notify();
    }
    // Wakes the waiting send to look again (an answer, or the end of the link).
    void notify() noexcept;

    // Waits until `answer()` stands (an ACK whose reply is fetchable),
    // `ended()` is true, or the deadline passes; returns the answer, 0 for none.
    template <class Answer, class Ended>
    unsigned char wait_until(std::chrono::steady_clock::time_point deadline, Answer&& answer,
                             Ended&& ended) noexcept;

private:
    bool settled(unsigned char answer) const noexcept {
        return answer != 0 && !(answer == KOVRA_ACK && deferred_.load(std::memory_order_seq_cst));
    }
    // Sleeps while the counter still holds `seen`, at most until `deadline`;
    // false once the deadline has passed.
    bool sleep(std::uint32_t seen, std::chrono::steady_clock::time_point deadline) noexcept;

    std::atomic<std::uint32_t> changes_{0};
    std::atomic<int> waiters_{0};
    std::atomic<bool> deferred_{false};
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
