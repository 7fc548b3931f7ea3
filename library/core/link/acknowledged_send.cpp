// SPDX-License-Identifier: MIT
// Sending one payload as one frame and waiting for the printer's answer:
// up to three transmissions after NAKs, 4 to 5 s of silence ends the send.
// The same for the instance and every link.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/last_error.h"
#include "base/path_text.h"
#include "base/shared_globals.h"
#include "link/instance_gate.h"
#include "link/link_calls.h"
#include "link/link_registry.h"
#include "wire/frame_codec.h"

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

struct FreeDeleter {
    void operator()(unsigned char* p) const noexcept { std::free(p); }
};

int send_payload(Link& link, const unsigned char* payload, int length) noexcept {
    int frame_length = 0;
    const std::unique_ptr<unsigned char, FreeDeleter> frame(encode_frame(payload, length, &frame_length));
    if (!frame) return 0;  // too long for a frame: nothing is written, reason recorded

    // One frame at a time waits for its answer: the answer window belongs to
    // the send that holds this lock.
    const std::lock_guard turn(link.send_mutex);
    for (int sent = 1; sent <= kTransmissions; ++sent) {
        if (link.ended()) return fail_ended(link);
        if (link.trace)
            link.trace->event("transmission " + std::to_string(sent) + " of " + std::to_string(kTransmissions));
        // A byte the printer sends right after its own frame (a repeated
        // ACK) comes before the frame, not into its wait.
        link.answer_window.wait_for_quiet_line(link.calls_end.get());
        // Cleared and opened before the write, so a quick answer is not lost
        // and a stale one does not count.
        if (link.instance) store_ack_nak(0);
        link.answer_window.open(link.line.get());
        if (!link.write_frame(frame.get(), frame_length)) {
            link.answer_window.close();
            if (link.ended()) return fail_ended(link);
            fail(errno, "%s: write failed: %s", link.device.c_str(), errno_text(errno));
            return 0;
        }
        const unsigned char answer = link.answer.wait_until(
            answer_deadline(), [&link] { return link.answer_window.answer(); }, [&link] { return link.ended(); });
        link.answer_window.close();
        if (answer == KOVRA_ACK) return 1;
        if (answer == KOVRA_NAK) continue;
        if (link.ended()) return fail_ended(link);
        if (link.trace) link.trace->event("answer timed out");
        // Silence: the frame is not sent again.
        fail(ETIMEDOUT,
             "%s: nothing came back from the printer within %lld s of the frame (check that the "
             "printer is on, the cable, and that the speed in KOVRA.ini, or the one given to "
             "KOVRA_ConfigurarPorta or KOVRA_Abrir, is the printer's)",
             shown_path(link.device).c_str(), static_cast<long long>(kAnswerSeconds.count()));
        return 0;
    }
    fail(EPROTO, "the printer refused the frame (NAK) on all %d transmissions", kTransmissions);
    return 0;
}

}  // namespace

int instance_send(const unsigned char* payload, int length) noexcept {
    // Released last: the instance may be released once the guard is gone.
    const CallGuard call;
    const NoCancellation no_cancellation;
    ErrnoScope errno_scope;
    if (length > 0 && payload == nullptr) return fail_with(0, EINVAL, "null payload");
    Link* inst = call.instance();
    if (inst == nullptr) return fail_with(0, ENOTCONN, "no interface instance is open (set one up first)");
    return send_payload(*inst, payload, length);
}

int instance_send_text(const char* text) noexcept {
    ErrnoScope errno_scope;
    if (text == nullptr) return fail_with(0, EINVAL, "null text");
    const size_t length = std::strlen(text);
    if (length > static_cast<size_t>(LINK_BUFFER_SIZE)) {
        // can never fit a frame
        fail(EMSGSIZE, "payload of %zu bytes does not fit a frame of %d bytes", length, LINK_BUFFER_SIZE);
        return 0;
    }
    return instance_send(reinterpret_cast<const unsigned char*>(text), static_cast<int>(length));
}

int link_send(int id, const unsigned char* payload, int length) noexcept {
    const LinkRef ref(id);
    const NoCancellation no_cancellation;
    ErrnoScope errno_scope;
    Link* link = ref.get();
    if (link == nullptr) return fail_with(0, EBADF, "no open link with this handle (closed, or never opened)");
    if (length > 0 && payload == nullptr) return fail_with(0, EINVAL, "null payload");
    return send_payload(*link, payload, length);
}

}  // namespace kovra
