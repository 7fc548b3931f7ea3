/* SPDX-License-Identifier: MIT */
// One open link to a printer: the port, the two threads and what they share.
// A link made with KOVRA_Abrir is known by its handle (link_registry.h); the
// interface instance is a link with extras of its own (`instance` true):
// main_data points at its `data`, it shows its answers in ackNakFlag, hands
// replies over through the reply pipe, announces them through callbackRec,
// and its port raises SIGIO. Library calls reach the instance through a
// CallGuard (instance_gate.h), a link through a LinkRef.
//
// Which thread writes what, once the threads run (before that, set-up
// writes everything; the thread start hands it over):
//
// | field                         | written by                                   |
// |-------------------------------|----------------------------------------------|
// | answer_window: count, answer  | receiver (Read, offer)                       |
// | answer_window: window         | send (open, close)                           |
// | answer: deferral              | receiver (defer), manager (release)          |
// | writer's queue                | send and manager, under the writer's lock    |
// | replies / queue               | manager (accept), fetch (take), each locked  |
// | frames_in_hand                | receiver (+1), manager (-1)                  |
// | hung_up                       | receiver                                     |
// | line_done                     | manager, after the last frame of a hung-up line |
// | thread_lost                   | manager, as it is ended from outside         |
// | stopping, close_on_return     | the closing call (teardown, KOVRA_Fechar)    |
// | frame_read/write, receiver    | manager, at its start                        |
// | calls                         | every call on the link (LinkRef)             |
//
// Lock order, outer first; no lock is held while a call waits for the line,
// the printer or the application:
//   registry lock (link_registry.cpp) -> send_mutex -> the writer's lock
//   (line_writer.h) | the reply store's or queue's lock | start_mutex |
//   the answer window's count lock (held around one non-blocking read).
// The registry lock is only held to look a handle up or change the table.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "kovra.h"
#include "base/unique_fd.h"
#include "link/answer_signal.h"
#include "link/answer_window.h"
#include "link/line_writer.h"
#include "link/reply_queue.h"
#include "link/reply_store.h"
#include "trace/wire_trace.h"

namespace kovra {

// Why calls fail once the manager thread has been ended from outside.
inline constexpr char kThreadLostReason[] =
    "the library's manager thread was ended (pthread_exit or cancellation in the reply callback); "
    "close the link and open it again";

struct Link {
    interface_data data{};  // first member: main_data points here (instance only)

    bool instance = false;  // the interface instance, with the extras above
    int id = 0;             // the handle of a link; 0 for the instance
    kovra_on_reply on_reply = nullptr;  // links only; the instance uses callbackRec
    void* user = nullptr;

    pid_t owner = 0;     // the process that set it up
    std::string device;  // for messages
    UniqueFd port;       // holds the lock; the instance's is data.fd: blocking, O_ASYNC
    // A second open file description of the same device, non-blocking: the
    // library reads and writes through it, so that no call of its own can
    // block in the port whatever another reader of the line takes.
    UniqueFd line;
    // The instance's reply pipe, and the manager's own non-blocking
    // description of its write end (invalid when it could not be opened).
    UniqueFd reply_read;
    UniqueFd reply_write;
    UniqueFd reply_feed;
    UniqueFd stop;       // eventfd: the end, for the link's threads
    UniqueFd calls_end;  // eventfd: the end or a hang-up, for waiting calls
    std::atomic<bool> stopping{false};
    std::atomic<bool> hung_up{false};
    // The manager has handled every frame of a line that hung up.
    std::atomic<bool> line_done{false};
    // The manager thread was ended from outside (pthread_exit or a
    // cancellation in the reply callback): nothing answers frames any more.
    std::atomic<bool> thread_lost{false};
    // KOVRA_Fechar from the link's own callback: the manager finishes the
    // close once the callback has returned.
    std::atomic<bool> close_on_return{false};
    bool exclusive = false;  // TIOCEXCL set, cleared again at the end

    std::shared_ptr<WireTrace> trace;  // null unless KOVRA_TRACE is set

    // Calls on a link that hold a LinkRef; the close waits for none left.
    std::atomic<int> calls{0};

    // One send at a time waits for its answer.
    std::mutex send_mutex;
    LineWriter writer;
    AnswerSignal answer;
    AnswerWindow answer_window;
    ReplyStore replies;  // the instance
    ReplyQueue queue;    // links
    // Frames the receiver has passed on and the manager has not finished
    // with, callback included.
    std::atomic<int> frames_in_hand{0};

    // Owned by the manager thread.
    UniqueFd frame_read;
    UniqueFd frame_write;
    pthread_t receiver{};
    // Started and not yet joined by the manager; read by the close after it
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
    // Writes one answer byte (ACK or NAK) unless the link is ending.
    void write_answer(unsigned char byte) noexcept;
    // Writes a whole frame; false (errno set) when the line failed or the
    // link ended first.
    bool write_frame(const unsigned char* frame, int length) noexcept;
    // Marks the line as gone and wakes every waiting call.
    void note_hang_up() noexcept;
    // Marks the manager as gone and wakes every waiting call.
    void note_thread_lost() noexcept;
    // The close: marks the link as stopping and wakes its threads and calls.
    void note_stop() noexcept;
    // Closes every descriptor without touching the threads or the lock: for
    // a child process, whose copies these are.
    void drop_descriptors_after_fork() noexcept;

private:
    void wake_calls() noexcept;
};

// Why a call that waited on the link ends early: 0, with the reason
// recorded (ECANCELED closed, ECONNABORTED the thread lost, EIO hung up).
int fail_ended(const Link& link) noexcept;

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

// The link whose library thread (manager, receiver) this is, or null on
// the application's threads: set-up and teardown of the instance are
// refused on the instance's own threads, since they would wait for them,
// and a link closed from its own callback finishes closing on return.
void set_current_link(Link* link) noexcept;
Link* current_link() noexcept;

}  // namespace kovra
