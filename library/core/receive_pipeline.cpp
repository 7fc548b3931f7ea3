// The two threads of an instance. The receiver reads the port and cuts the
// byte stream into frames; the manager checks each frame, answers the printer
// and hands the payload to the application. Frames cross between them over a
// SOCK_SEQPACKET pair, so each frame keeps its boundaries.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <cerrno>

#include "frame_receiver.h"
#include "instance.h"
#include "port_io.h"
#include "shared_globals.h"


namespace kovra {
namespace {

void record_answer(Instance& inst, unsigned char byte) noexcept {
    store_ack_nak(byte);
    inst.answer.notify();
}

// Hands one frame to the manager; false once the instance is ending.
bool pass_frame(Instance& inst, std::span<const unsigned char> frame) noexcept {
    for (;;) {
        const ssize_t n = ::send(inst.frame_write.get(), frame.data(), frame.size(),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return true;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return true;  // frame lost; keep reading
        // The manager is behind (the application leaves replies unread).
        if (wait_for(inst.frame_write.get(), POLLOUT, inst.stop.get()) == WaitResult::Stopped)
            return false;
    }
}

void run_receiver(Instance& inst) noexcept {
    FrameReceiver receiver;
    std::array<unsigned char, 256> chunk;
    const int line = inst.line.get();
    for (;;) {
        const WaitResult w = wait_for(line, POLLIN, inst.stop.get());
        if (w == WaitResult::Stopped) return;
        // The line is non-blocking: when another reader took the bytes poll
        // announced, the read finds nothing and the receiver waits again.
        const ssize_t n = w == WaitResult::Failed ? 0 : ::read(line, chunk.data(), chunk.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            // Unplugged, or the far side closed: only teardown is left.
            inst.note_hang_up();
            (void)wait_for(inst.stop.get(), POLLIN, -1);
            return;
        }
        if (inst.trace) inst.trace->read({chunk.data(), static_cast<size_t>(n)});
        // Answers that arrive together count once, as the last of them: a
        // printer that repeats its ACK in one write must not have the copy
        // taken for the answer to the frame the application sends next, as
        // it would be if the waiting send were woken between the two.
        unsigned char answer = 0;
        auto record_pending = [&] {
            if (answer != 0) record_answer(inst, answer);
            answer = 0;
        };
        for (ssize_t i = 0; i < n; ++i) {
            const unsigned char byte = chunk[static_cast<size_t>(i)];
            switch (receiver.feed(byte)) {
                case FrameReceiver::Event::Ack:
                case FrameReceiver::Event::Nak:
                case FrameReceiver::Event::AckInFrame:
                case FrameReceiver::Event::NakInFrame:
                    answer = byte;
                    break;
                case FrameReceiver::Event::Frame:
                    // Passing the frame may wait for the manager: the answer
                    // before it must not wait with it.
                    record_pending();
                    if (!pass_frame(inst, receiver.frame())) return;
                    break;
                case FrameReceiver::Event::Overlong:
                    inst.write_answer(KOVRA_NAK);
                    break;
                case FrameReceiver::Event::None:
                    break;
            }
        }
        record_pending();
    }
}

// Checks one frame, answers it and hands its payload on.
void handle_frame(Instance& inst, unsigned char* frame, int length) noexcept {
    const int m = unformat_command(frame, length);
    if (m <= 0) {
        inst.write_answer(KOVRA_NAK);
        return;
    }
    // The application leaves too much unread: the printer keeps the reply
    // and sends it again later.
    if (!inst.replies.has_room(static_cast<size_t>(m))) {
        if (inst.trace)
            inst.trace->event("reply held back: " + std::to_string(inst.replies.held_bytes()) +
                              " bytes unread (NAK)");
        inst.write_answer(KOVRA_NAK);
        return;
    }
    // The ACK goes out only once the reply is sure to reach the
    // application, and before it becomes fetchable, as the printer expects.
    if (!inst.replies.accept(frame, static_cast<size_t>(m), [&] { inst.write_answer(KOVRA_ACK); })) {
        inst.write_answer(KOVRA_NAK);
        return;
    }
    if (inst.trace) inst.trace->event("reply delivered (" + std::to_string(m) + " bytes)");
    if (inst.stopping.load(std::memory_order_acquire)) return;
    if (const kovra_callback callback = load_callback()) callback(m);
}

void run_manager(Instance& inst) noexcept {
    std::array<unsigned char, LINK_BUFFER_SIZE> frame;
    for (;;) {
        pollfd fds[3] = {{inst.stop.get(), POLLIN, 0},
                         {inst.frame_read.get(), POLLIN, 0},
                         {inst.reply_write.get(), POLLOUT, 0}};
        // The reply pipe is watched only while replies wait in memory for it.
        const nfds_t count = inst.replies.holding() ? 3 : 2;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents & POLLIN) return;
        if (count == 3 && fds[2].revents) inst.replies.flush();
        if (!fds[1].revents) continue;
        const ssize_t n = ::recv(inst.frame_read.get(), frame.data(), frame.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
        if (inst.stopping.load(std::memory_order_acquire)) return;
        handle_frame(inst, frame.data(), static_cast<int>(n));
    }
}

bool start_receiver(Instance& inst) noexcept {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    inst.frame_read.reset(pair[0]);
    inst.frame_write.reset(pair[1]);
    return pthread_create(&inst.receiver, nullptr, thread_receive_func, &inst) == 0;
}

void report_start(Instance& inst, Instance::Start state) {
    {
        std::lock_guard lock(inst.start_mutex);
        inst.start_state = state;
    }
    inst.start_cv.notify_all();
}

}  // namespace
}  // namespace kovra

using namespace kovra;

// Both thread functions take the library's Instance, whose first member is
// the interface_data record.
extern "C" void* thread_receive_func(void* arg) {
    mark_library_thread();
    // Named so that debuggers, top and /proc tell the library's threads apart.
    pthread_setname_np(pthread_self(), "kovra-receiver");
    run_receiver(*static_cast<Instance*>(arg));
    return nullptr;
}

extern "C" void* thread_commManager_func(void* arg) {
    Instance& inst = *static_cast<Instance*>(arg);
    mark_library_thread();
    pthread_setname_np(pthread_self(), "kovra-manager");
    if (!start_receiver(inst)) {
        report_start(inst, Instance::Start::Failed);
        return nullptr;
    }
    report_start(inst, Instance::Start::Running);
    run_manager(inst);
    // Teardown has signalled the stop descriptor, which ends the receiver too.
    // The frame pipe is closed with the instance, where a fork cannot
    // catch it half closed.
    pthread_join(inst.receiver, nullptr);
    return nullptr;
}
