// Frame codec: STX, payload with the escape set escaped as DLE + (byte+0x80),
// ETX, and the sum of every transmitted byte from STX through ETX. Received
// frames may also carry repeat pairs (ESC, count byte).
#include <array>
#include <cstdlib>
#include <cstring>

#include "frame_format.h"
#include "kovra.h"

namespace {

using kovra::in_escape_set;

// Encoded payload length, or -1 once it no longer fits a frame buffer.
int encoded_length(const unsigned char* payload, int length) noexcept {
    constexpr int kMaxEncoded = LINK_BUFFER_SIZE - 3;
    int n = 0;
    for (int i = 0; i < length; ++i) {
        n += in_escape_set(payload[i]) ? 2 : 1;
        if (n > kMaxEncoded) return -1;
    }
    return n;
}

}  // namespace

extern "C" unsigned char* format_command(const unsigned char* payload, int length,
                                         int* frame_length) {
    auto refuse = [frame_length]() -> unsigned char* {
        if (frame_length) *frame_length = 0;
        return nullptr;
    };
    if (length > 0 && (payload == nullptr || encoded_length(payload, length) < 0)) return refuse();

    auto* frame = static_cast<unsigned char*>(std::malloc(LINK_BUFFER_SIZE));
    if (frame == nullptr) return refuse();

    int pos = 0;
    unsigned sum = 0;
    auto put = [&](unsigned char b) {
        frame[pos++] = b;
        sum += b;
    };
    put(KOVRA_STX);
    for (int i = 0; i < length; ++i) {
        const unsigned char b = payload[i];
        if (in_escape_set(b)) {
            put(KOVRA_DLE);
            put(static_cast<unsigned char>(b + 0x80));
        } else {
            put(b);
        }
    }
    put(KOVRA_ETX);
    frame[pos++] = static_cast<unsigned char>(sum & 0xFF);
    if (frame_length) *frame_length = pos;
    return frame;
}

extern "C" int unformat_command(unsigned char* frame, int length) {
    if (frame == nullptr || length < 4 || length > LINK_BUFFER_SIZE) return 0;

    std::array<unsigned char, LINK_BUFFER_SIZE> in;
    std::memcpy(in.data(), frame, static_cast<size_t>(length));

    if (in[0] != KOVRA_STX) return 0;
    if (in[static_cast<size_t>(length - 2)] != KOVRA_ETX) return 0;
    unsigned sum = 0;
    for (int i = 0; i <= length - 2; ++i) sum += in[static_cast<size_t>(i)];
    if (static_cast<unsigned char>(sum & 0xFF) != in[static_cast<size_t>(length - 1)]) return 0;

    // Decoded into a second store so that a payload that outgrows the
    // caller's buffer leaves it untouched.
    std::array<unsigned char, LINK_BUFFER_SIZE> out;
    size_t k = 0;
    const int end = length - 2;  // offset of ETX
    int j = 1;
    while (j < end) {
        const unsigned char b = in[static_cast<size_t>(j)];
        if (b == KOVRA_DLE) {
            if (k >= out.size()) return 0;
            out[k++] = static_cast<unsigned char>(in[static_cast<size_t>(j + 1)] + 0x80);
            j += 2;
        } else if (b == KOVRA_ESC) {
            const int count = static_cast<int>(in[static_cast<size_t>(j + 1)]) - 0x20;
            if (count > 0) {
                if (k + static_cast<size_t>(count) > out.size()) return 0;
                std::memset(out.data() + k, in[static_cast<size_t>(j - 1)], static_cast<size_t>(count));
                k += static_cast<size_t>(count);
            }
            j += 2;
        } else {
            if (k >= out.size()) return 0;
            out[k++] = b;
            ++j;
        }
    }
    std::memcpy(frame, out.data(), k);
    return static_cast<int>(k);
}
