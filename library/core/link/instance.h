// The interface instance: the open port, the reply pipe, the two threads and
// what they share. main_data points at `data`; library calls reach the rest
// through a CallGuard (instance_gate.h).
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "kovra.h"
#include "link/answer_window.h"
#include "link/reply_store.h"
#include "base/shared_globals.h"
#include "base/unique_fd.h"
#include "trace/wire_trace.h"

namespace kovra {

// Why calls fail once the manager thread has been ended from outside.
inline constexpr char kThreadLostReason[] =
    "the library's manager thread was ended (pthread_exit or cancellation in the reply callback); "
    "end the instance and set it up again";

// Wakes a send that waits for the printer's ACK or NAK, or for the end of
// the link (teardown, hang-up). A futex on a change counter: the receiver
// and the sender share no lock, and a notify with nobody waiting makes no
// system call.
class AnswerSignal {
public:
    void notify() noexcept;
    // Receiver: the answer is stored, but the wake of the send is left to
    // the manager, which calls release_deferred().
    void defer() noexcept { deferred_.store(true, std::memory_order_release); }
    // Manager: wakes the send whose wake was left to it, if any.
    void release_deferred() noexcept {
        if (deferred_.exchange(false, std::memory_order_acq_rel)) notify();
    }
    // Waits until `answer()` is not 0, `ended()` is true, or the deadline
    // passes; returns the answer.
    template <class Answer, class Ended>
    unsigned char wait_until(std::chrono::steady_clock::time_point deadline, Answer&& answer,
                             Ended&& ended) noexcept;

private:
    // Sleeps while the counter still holds `seen`, at most until `deadline`;
    // false once the deadline has passed.
    bool sleep(std::uint32_t seen, std::chrono::steady_clock::time_point deadline) noexcept;

    std::atomic<std::uint32_t> changes_{0};
    std::atomic<int> waiters_{0};
    std::atomic<bool> deferred_{false};
};

struct Instance {
    interface_data data{};  // first member: main_data points here

    pid_t owner = 0;          // the process that set it up
    std::string device;       // for messages
    UniqueFd port;            // main_data->fd: blocking, O_ASYNC, holds the lock
    // A second open file description of the same device, non-blocking: the
    // library reads and writes through it, so that no call of its own can
    // block in the port whatever another reader of the line takes.
    UniqueFd line;
    UniqueFd reply_read;
    UniqueFd reply_write;
    // The manager's own non-blocking description of the write end; invalid
    // when it could not be opened.
    UniqueFd reply_feed;
    UniqueFd stop;       // eventfd: teardown, for the instance's threads
    UniqueFd calls_end;  // eventfd: teardown or hang-up, for waiting calls
    std::atomic<bool> stopping{false};
    std::atomic<bool> hung_up{false};
    // The manager thread was ended from outside (pthread_exit or a
    // cancellation in the reply callback): nothing answers frames any more.
    std::atomic<bool> thread_lost{false};
    bool exclusive = false;  // TIOCEXCL set, cleared again at teardown

    std::shared_ptr<WireTrace> trace;  // null unless KOVRA_TRACE is set

    // One send at a time waits for its answer.
    std::mutex send_mutex;
    // One frame, or one answer byte, on the wire at a time.
    std::mutex write_mutex;
    AnswerSignal answer;
    AnswerWindow answer_window;
    ReplyStore replies;
    // Frames the receiver has passed on and the manager has not finished
    // with, callback included.
    std::atomic<int> frames_in_hand{0};

    // Owned by the manager thread.
    UniqueFd frame_read;
    UniqueFd frame_write;
    pthread_t receiver{};
    // Started and not yet joined by the manager; read by teardown after it
    // has joined the manager.
    bool receiver_running = false;

    // Start-up hand-shake between set-up and the manager thread.
    std::mutex start_mutex;
    std::condition_variable start_cv;
    enum class Start { Pending, Running, Failed } start_state = Start::Pending;

    bool ended() const noexcept {
        return stopping.load(std::memory_order_acquire) || hung_up.load(std::memory_order_acquire) ||
               thread_lost.load(std::memory_order_acquire);
    }
    // Writes one answer byte (ACK or NAK) unless the instance is ending.
    void write_answer(unsigned char byte) noexcept;
    // Writes a whole frame; false (errno set) when the line failed or the
    // link ended first.
    bool write_frame(const unsigned char* frame, int length) noexcept;
    // Marks the line as gone and wakes every waiting call.
    void note_hang_up() noexcept;
    // Marks the manager as gone and wakes every waiting call.
    void note_thread_lost() noexcept;
    // Closes every descriptor without touching the threads or the lock: for
    // a child process, whose copies these are.
    void drop_descriptors_after_fork() noexcept;
};

template <class Answer, class Ended>
unsigned char AnswerSignal::wait_until(std::chrono::steady_clock::time_point deadline,
                                       Answer&& answer, Ended&& ended) noexcept {
    // Counted as a waiter before the first look: a notify that misses the
    // count has already changed what the look reads.
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        const std::uint32_t seen = changes_.load(std::memory_order_seq_cst);
        if (answer() != 0 || ended() || !sleep(seen, deadline)) break;
    }
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
    return answer();
}

// Held by every call that may wait: the library's calls are no cancellation
// points. A pthread_cancel meanwhile takes effect at the caller's next one,
// after the call has returned; an unwind through the library's code would
// end the process.
class NoCancellation {
public:
    NoCancellation() noexcept { (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &before_); }
    ~NoCancellation() { (void)pthread_setcancelstate(before_, nullptr); }
    NoCancellation(const NoCancellation&) = delete;
    NoCancellation& operator=(const NoCancellation&) = delete;

private:
    int before_ = PTHREAD_CANCEL_ENABLE;
};

// Marks the calling thread as one of the library's own (manager, receiver):
// set-up and teardown are refused there, since they would wait for it.
void mark_library_thread() noexcept;
bool on_library_thread() noexcept;

}  // namespace kovra
