// SPDX-License-Identifier: MIT
// The two threads of an instance. The receiver reads the port and cuts the
// byte stream into frames; the manager checks each frame, answers the printer
// and hands the payload to the application. Frames cross between them over a
// SOCK_SEQPACKET pair, so each frame keeps its boundaries. Only the manager
// answers the printer, so the answers leave in the order of the frames.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <cerrno>

#include "wire/frame_codec.h"
#include "wire/frame_receiver.h"
#include "link/link.h"
#include "link/receive_pipeline.h"
#include "port/port_io.h"
#include "base/shared_globals.h"
#include "port/signal_action.h"


namespace kovra {
namespace {

// What the receiver passes on in place of a frame too long to keep: shorter
// than any frame, so the manager answers it with NAK in its turn.
constexpr unsigned char kOverlongMarker[1] = {KOVRA_NAK};

// The instance's ackNakFlag shows every answer byte; the waiting send gets
// it only when it can answer its frame (answer_window.h). `defer_to`, when
// not 0: the number of the frame read with the answer, whose reply the
// manager makes fetchable before it wakes the send.
void record_answer(Link& inst, unsigned char byte, std::uint64_t position, std::uint32_t defer_to) noexcept {
    const bool defer_wake = defer_to != 0;
    if (inst.instance) store_ack_nak(byte);
    // Marked before the answer is stored: a send that sees it sees the deferral.
    if (defer_wake) inst.answer.defer(defer_to);
    const AnswerWindow::Verdict verdict = inst.answer_window.offer(byte, position, inst.line.get());
    if (verdict == AnswerWindow::Verdict::Answer) {
        if (!defer_wake) inst.answer.notify();
        return;
    }
    if (defer_wake) inst.answer.cancel_defer();
    if (inst.trace)
        inst.trace->event(std::string("stale ") + (byte == KOVRA_ACK ? "ACK" : "NAK") + ": " + stale_reason(verdict));
}

// Hands frame number `number` to the manager; false once the instance is
// ending. `number` is not used up when the frame is lost.
bool pass_frame(Link& inst, std::span<const unsigned char> frame, std::uint32_t& number) noexcept {
    inst.frames_in_hand.fetch_add(1, std::memory_order_acq_rel);
    for (;;) {
        const ssize_t n = ::send(inst.frame_write.get(), frame.data(), frame.size(),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            number = next_frame(number);
            return true;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            // Frame lost; keep reading. A send whose wake waited for it is woken here.
            inst.frames_in_hand.fetch_sub(1, std::memory_order_acq_rel);
            inst.answer.release_deferred(next_frame(number));
            return true;
        }
        // The manager is behind (the application leaves replies unread).
        if (wait_for(inst.frame_write.get(), POLLOUT, inst.stop.get()) == WaitResult::Stopped)
            return false;
    }
}

void run_receiver(Link& inst) noexcept {
    FrameReceiver receiver;
    std::uint32_t frames_passed = 0;  // as the manager counts the frames it takes
    std::array<unsigned char, 256> chunk;
    const int line = inst.line.get();
    for (;;) {
        const WaitResult w = wait_for(line, POLLIN, inst.stop.get());
        if (w == WaitResult::Stopped) return;
        // The line is non-blocking: when another reader took the bytes poll
        // announced, the read finds nothing and the receiver waits again.
        ssize_t n = 0;
        std::uint64_t first = 0;
        {
            AnswerWindow::Read counting(inst.answer_window);
            n = w == WaitResult::Failed ? 0 : ::read(line, chunk.data(), chunk.size());
            const int read_errno = errno;
            first = counting.done(n > 0 ? static_cast<size_t>(n) : 0);
            errno = read_errno;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            // Unplugged, or the far side closed: the manager finishes the
            // frames passed so far and learns of the end; only the close is left.
            inst.note_hang_up();
            (void)::shutdown(inst.frame_write.get(), SHUT_WR);
            (void)wait_for(inst.stop.get(), POLLIN, -1);
            return;
        }
        // What the port's SIGIO would record: its signal stays blocked here.
        if (inst.instance && load_internal_read_flag() != 0) store_internal_read_flag(0);
        if (inst.trace) inst.trace->read({chunk.data(), static_cast<size_t>(n)});
        // Answers that arrive together count once, as the last of them: a
        // printer that repeats its ACK in one write must not have the copy
        // taken for the answer to the frame the application sends next, as
        // it would be if the waiting send were woken between the two.
        unsigned char answer = 0;
        std::uint64_t answer_at = 0;
        auto record_pending = [&](bool defer_wake) {
            if (answer != 0) record_answer(inst, answer, answer_at, defer_wake ? next_frame(frames_passed) : 0);
            answer = 0;
        };
        // A frame that began in an earlier read came paced.
        bool spread = !receiver.idle();
        const std::span<const unsigned char> bytes(chunk.data(), static_cast<size_t>(n));
        for (size_t i = 0; i < bytes.size();) {
            // The body of a frame is taken in runs, the bytes that matter one by one.
            i += receiver.extend(bytes.subspan(i));
            if (i == bytes.size()) break;
            const unsigned char byte = bytes[i++];
            const FrameReceiver::Event event = receiver.feed(byte);
            switch (event) {
                case FrameReceiver::Event::Ack:
                case FrameReceiver::Event::Nak:
                case FrameReceiver::Event::AckInFrame:
                case FrameReceiver::Event::NakInFrame:
                    answer = byte;
                    answer_at = first + (i - 1);
                    break;
                case FrameReceiver::Event::Frame:
                case FrameReceiver::Event::Overlong: {
                    // An ACK that came with the whole reply frame: the manager,
                    // idle, wakes the send once the reply is fetchable, so the
                    // application's fetch that follows finds it instead of
                    // sleeping a second time. Otherwise the manager may be
                    // behind, in an earlier reply's callback say, and passing
                    // the frame may wait for it: the answer before the frame
                    // does not wait with it.
                    record_pending(answer == KOVRA_ACK && event == FrameReceiver::Event::Frame &&
                                   inst.frames_in_hand.load(std::memory_order_acquire) == 0);
                    inst.answer_window.frame_ended(
                        spread, event == FrameReceiver::Event::Frame ? receiver.frame().size() : 0);
                    spread = false;
                    // The manager answers an over-long frame too, after the
                    // frames before it.
                    const auto frame = event == FrameReceiver::Event::Frame
                                           ? receiver.frame()
                                           : std::span<const unsigned char>(kOverlongMarker);
                    if (!pass_frame(inst, frame, frames_passed)) return;
                    break;
                }
                case FrameReceiver::Event::None:
                    break;
            }
        }
        record_pending(false);
    }
}

// The application's callback may end the thread (pthread_exit, or a
// cancellation it acts on): the library's code on the way out is not
// noexcept, so that such an unwind passes through it. The instance
// announces through callbackRec, read afresh each time; a link through its
// on_reply.
void call_back(Link& inst, int length) {
    const kovra_callback callback = inst.instance ? load_callback() : nullptr;
    if (inst.instance ? callback == nullptr : inst.on_reply == nullptr) return;
    int library_state = 0;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &library_state);
    if (inst.instance)
        callback(length);
    else
        inst.on_reply(inst.user, inst.id, length);
    (void)pthread_setcancelstate(library_state, nullptr);
}

// A link announces its own end (hang-up, lost thread) once, last; a close
// is not announced.
void announce_end(Link& inst, int error_number) {
    if (inst.instance || inst.stopping.load(std::memory_order_acquire)) return;
    call_back(inst, -error_number);
}

// Whether a reply of `m` bytes fits what the application leaves unread.
bool has_room(const Link& inst, std::size_t m) noexcept {
    return inst.instance ? inst.replies.has_room(m) : inst.queue.has_room(m);
}

std::size_t held_bytes(const Link& inst) noexcept {
    return inst.instance ? inst.replies.held_bytes() : inst.queue.held_bytes();
}

// Checks one frame and answers it; the length of the payload handed to the
// application, or 0 when the frame was refused (NAK).
int deliver_frame(Link& inst, unsigned char* frame, int length) {
    if (length == static_cast<int>(sizeof kOverlongMarker)) {
        inst.write_answer(KOVRA_NAK);
        return 0;
    }
    const int m = decode_frame(frame, length);
    if (m <= 0) {
        inst.write_answer(KOVRA_NAK);
        return 0;
    }
    // The application leaves too much unread: the printer keeps the reply
    // and sends it again later.
    if (!has_room(inst, static_cast<size_t>(m))) {
        if (inst.trace)
            inst.trace->event("reply held back: " + std::to_string(held_bytes(inst)) +
                              " bytes unread (NAK)");
        inst.write_answer(KOVRA_NAK);
        return 0;
    }
    // The ACK goes out only once the reply is sure to reach the
    // application, and before it becomes fetchable, as the printer expects.
    const auto acknowledge = [&] { inst.write_answer(KOVRA_ACK); };
    const bool accepted = inst.instance ? inst.replies.accept(frame, static_cast<size_t>(m), acknowledge)
                                        : inst.queue.accept(frame, static_cast<size_t>(m), acknowledge);
    if (!accepted) {
        inst.write_answer(KOVRA_NAK);
        return 0;
    }
    if (inst.trace) inst.trace->event("reply delivered (" + std::to_string(m) + " bytes)");
    return m;
}

bool has_callback(const Link& inst) noexcept {
    return inst.instance ? load_callback() != nullptr : inst.on_reply != nullptr;
}

// Delivers frame number `number`, then announces it. The send whose wake
// waited for the frame is woken before the callback, which may take long.
// With nothing to announce, the manager counts as idle before that send
// wakes, so that the reply read with the next command's ACK can be waited
// for as well; a callback still running cannot be (it may wait for the
// sending thread).
void handle_frame(Link& inst, std::uint32_t number, unsigned char* frame, int length) {
    const int m = deliver_frame(inst, frame, length);
    const bool announce = m > 0 && !inst.stopping.load(std::memory_order_acquire) && has_callback(inst);
    if (!announce) inst.frames_in_hand.fetch_sub(1, std::memory_order_acq_rel);
    inst.answer.release_deferred(number);
    if (!announce) return;
    call_back(inst, m);
    inst.frames_in_hand.fetch_sub(1, std::memory_order_acq_rel);
}

void run_manager(Link& inst) {
    std::array<unsigned char, LINK_BUFFER_SIZE> frame;
    std::uint32_t frames_taken = 0;  // as the receiver counts the frames it passes
    for (;;) {
        int flags = 0;
        // While replies wait in memory, the reply pipe's room is watched too.
        if (inst.instance && inst.replies.holding()) {
            pollfd fds[3] = {{inst.stop.get(), POLLIN, 0},
                             {inst.frame_read.get(), POLLIN, 0},
                             {inst.reply_write.get(), POLLOUT, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents & POLLIN) return;
            if (fds[2].revents) inst.replies.flush();
            if (!fds[1].revents) continue;
            flags = MSG_DONTWAIT;
        }
        // Otherwise the manager waits in recv itself, one system call per
        // frame: the receiver shuts its end on the way out, which ends the wait.
        const ssize_t n = ::recv(inst.frame_read.get(), frame.data(), frame.size(), flags);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n == 0 && inst.hung_up.load(std::memory_order_acquire)) {
            // Every frame of the line is handled: what waits is all there is.
            inst.line_done.store(true, std::memory_order_release);
            inst.queue.wake();
            announce_end(inst, EIO);
            (void)wait_for(inst.stop.get(), POLLIN, -1);
            return;
        }
        if (n <= 0) return;
        if (inst.stopping.load(std::memory_order_acquire)) return;
        frames_taken = next_frame(frames_taken);
        handle_frame(inst, frames_taken, frame.data(), static_cast<int>(n));
    }
}

bool start_receiver(Link& inst) noexcept {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    inst.frame_read.reset(pair[0]);
    inst.frame_write.reset(pair[1]);
    // The receiver inherits this thread's mask: every asynchronous signal
    // blocked from its first instruction.
    inst.receiver_running = pthread_create(&inst.receiver, nullptr, receiver_thread, &inst) == 0;
    return inst.receiver_running;
}

// Both threads: no signal meant for the application, and no cancellation
// inside the library's code (the callback alone runs with it enabled).
void enter_library_thread(Link& inst, const char* name) noexcept {
    block_async_signals_for_life();
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    set_current_link(&inst);
    // Named so that debuggers, top and /proc tell the library's threads apart.
    pthread_setname_np(pthread_self(), name);
}

// Set when the manager leaves other than by its own return (pthread_exit or
// a cancellation in the callback): the calls that wait on the link end, and
// the instance waits for teardown.
class ManagerExit {
public:
    explicit ManagerExit(Link& inst) noexcept : inst_(inst) {}
    ~ManagerExit() {
        if (returned_) return;
        inst_.note_thread_lost();
        inst_.queue.wake();
        announce_end(inst_, ECONNABORTED);
        // Closed from that last callback: the thread ends here, so the
        // close finishes here.
        if (inst_.close_on_return.load(std::memory_order_acquire)) finish_close_on_own_thread(&inst_);
    }
    ManagerExit(const ManagerExit&) = delete;
    ManagerExit& operator=(const ManagerExit&) = delete;
    void returned() noexcept { returned_ = true; }

private:
    Link& inst_;
    bool returned_ = false;
};

void report_start(Link& inst, Link::Start state) {
    {
        std::lock_guard lock(inst.start_mutex);
        inst.start_state = state;
    }
    inst.start_cv.notify_all();
}

}  // namespace

// Both thread functions take the library's Link, whose first member is the
// interface_data record.
void* receiver_thread(void* arg) noexcept {
    Link& inst = *static_cast<Link*>(arg);
    enter_library_thread(inst, "kovra-receiver");
    // The instance's SIGIO comes to this thread alone, which keeps it
    // blocked. A link raises none.
    if (inst.instance) take_port_signal(inst.port.get());
    report_start(inst, Link::Start::Running);
    run_receiver(inst);
    // The manager, which may be waiting for a frame, sees the end of them.
    (void)::shutdown(inst.frame_write.get(), SHUT_WR);
    return nullptr;
}

// Not noexcept: the callback may end the thread by an unwind through it.
void* manager_thread(void* arg) {
    Link& inst = *static_cast<Link*>(arg);
    enter_library_thread(inst, "kovra-manager");
    {
        ManagerExit exit_guard(inst);
        // The receiver reports the start once it runs (and, for the instance,
        // owns the port's signal).
        if (!start_receiver(inst)) {
            report_start(inst, Link::Start::Failed);
            exit_guard.returned();
            return nullptr;
        }
        run_manager(inst);
        exit_guard.returned();
    }
    // The close has signalled the stop descriptor, which ends the receiver
    // too. The frame pipe is closed with the link, where a fork cannot
    // catch it half closed.
    pthread_join(inst.receiver, nullptr);
    inst.receiver_running = false;
    if (inst.close_on_return.load(std::memory_order_acquire)) finish_close_on_own_thread(&inst);
    return nullptr;
}

}  // namespace kovra
