// Sending one payload as one frame and waiting for the printer's answer:
// up to three transmissions after NAKs, 4 to 5 s of silence ends the send.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "instance.h"
#include "shared_globals.h"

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

}  // namespace
}  // namespace kovra

using namespace kovra;

extern "C" int enviar_dados(const unsigned char* payload, int length) {
    Instance* inst = current_instance();
    if (inst == nullptr) return 0;

    int frame_length = 0;
    const std::unique_ptr<unsigned char, FreeDeleter> frame(
        format_command(payload, length, &frame_length));
    if (!frame) return 0;  // too long for a frame: nothing is written

    for (int sent = 0; sent < kTransmissions; ++sent) {
        // Cleared before the write, so a quick answer is not lost and a stale
        // one does not count.
        store_ack_nak(0);
        if (!inst->write_frame(frame.get(), frame_length)) return 0;
        const unsigned char answer = inst->answer.wait_until(answer_deadline());
        if (answer == KOVRA_ACK) return 1;
        if (answer != KOVRA_NAK) return 0;  // silence: the frame is not sent again
    }
    return 0;
}

extern "C" int enviar_mensagem(const char* text) {
    if (text == nullptr) return 0;
    const size_t length = std::strlen(text);
    if (length > static_cast<size_t>(LINK_BUFFER_SIZE)) return 0;  // can never fit a frame
    return enviar_dados(reinterpret_cast<const unsigned char*>(text), static_cast<int>(length));
}
