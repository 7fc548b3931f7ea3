// Sending one payload as one frame and waiting for the printer's answer:
// up to three transmissions after NAKs, 4 to 5 s of silence ends the send.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "link/instance_gate.h"
#include "base/last_error.h"
#include "base/path_text.h"
#include "base/shared_globals.h"

namespace kovra {
namespace {

constexpr int kTransmissions = 3;
constexpr std::chrono::seconds kAnswerSeconds{5};

// The deadline counts whole seconds of a monotonic clock, so a wait lasts 4
// to 5 s, and a change of the wall clock cannot stretch or cut it.
std::chrono::steady_clock::time_point answer_deadline() noexcept {
    using namespace std::chrono;
    const auto whole = floor<seconds>(steady_clock::now().time_since_epoch());
    return steady_clock::time_point(whole + kAnswerSeconds);
}

// Why a call that waited on the link ends early: 0, reason recorded.
int fail_ended(const Instance& inst) noexcept {
    if (inst.stopping.load(std::memory_order_acquire))
        return fail_with(0, ECANCELED, "ended by a teardown on another thread");
    if (inst.thread_lost.load(std::memory_order_acquire))
        return fail_with(0, ECONNABORTED, kThreadLostReason);
    fail(EIO, "%s: the line hung up (unplugged, or the far end closed)", inst.device.c_str());
    return 0;
}

struct FreeDeleter {
    void operator()(unsigned char* p) const noexcept { std::free(p); }
};

}  // namespace
}  // namespace kovra

using namespace kovra;

extern "C" int enviar_dados(const unsigned char* payload, int length) {
    // Released last: the instance may be released once the guard is gone.
    const CallGuard call;
    const NoCancellation no_cancellation;
    ErrnoScope errno_scope;
    if (length > 0 && payload == nullptr) return fail_with(0, EINVAL, "null payload");
    Instance* inst = call.instance();
    if (inst == nullptr) return fail_with(0, ENOTCONN, "no interface instance is open (set one up first)");

    int frame_length = 0;
    const std::unique_ptr<unsigned char, FreeDeleter> frame(
        format_command(payload, length, &frame_length));
    if (!frame) return 0;  // too long for a frame: nothing is written, reason recorded

    // One frame at a time waits for its answer: the answer window belongs to
    // the send that holds this lock.
    const std::lock_guard turn(inst->send_mutex);
    for (int sent = 1; sent <= kTransmissions; ++sent) {
        if (inst->ended()) return fail_ended(*inst);
        if (inst->trace)
            inst->trace->event("transmission " + std::to_string(sent) + " of " +
                               std::to_string(kTransmissions));
        // A byte the printer sends right after its own frame (a repeated
        // ACK) comes before the frame, not into its wait.
        inst->answer_window.wait_for_quiet_line(inst->calls_end.get());
        // Cleared and opened before the write, so a quick answer is not lost
        // and a stale one does not count.
        store_ack_nak(0);
        inst->answer_window.open(inst->line.get());
        if (!inst->write_frame(frame.get(), frame_length)) {
            inst->answer_window.close();
            if (inst->ended()) return fail_ended(*inst);
            fail(errno, "%s: write failed: %s", inst->device.c_str(), errno_text(errno));
            return 0;
        }
        const unsigned char answer = inst->answer.wait_until(
            answer_deadline(), [inst] { return inst->answer_window.answer(); },
            [inst] { return inst->ended(); });
        inst->answer_window.close();
        if (answer == KOVRA_ACK) return 1;
        if (answer == KOVRA_NAK) continue;
        if (inst->ended()) return fail_ended(*inst);
        if (inst->trace) inst->trace->event("answer timed out");
        // Silence: the frame is not sent again.
        fail(ETIMEDOUT,
             "%s: nothing came back from the printer within %lld s of the frame (check that the "
             "printer is on, the cable, and that the speed in KOVRA.ini, or the one given to "
             "KOVRA_ConfigurarPorta, is the printer's)",
             shown_path(inst->device).c_str(), static_cast<long long>(kAnswerSeconds.count()));
        return 0;
    }
    fail(EPROTO, "the printer refused the frame (NAK) on all %d transmissions", kTransmissions);
    return 0;
}

extern "C" int enviar_mensagem(const char* text) {
    ErrnoScope errno_scope;
    if (text == nullptr) return fail_with(0, EINVAL, "null text");
    const size_t length = std::strlen(text);
    if (length > static_cast<size_t>(LINK_BUFFER_SIZE)) {
        // can never fit a frame
        fail(EMSGSIZE, "payload of %zu bytes does not fit a frame of %d bytes", length,
             LINK_BUFFER_SIZE);
        return 0;
    }
    return enviar_dados(reinterpret_cast<const unsigned char*>(text), static_cast<int>(length));
}
