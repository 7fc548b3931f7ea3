// SPDX-License-Identifier: MIT
// Frame codec: STX, payload with the escape set escaped as DLE + (byte+0x80),
// ETX, and the sum of every transmitted byte from STX through ETX. Received
// frames may also carry repeat pairs (ESC, count byte).
#include <array>
#include <cstdlib>
#include <cstring>

#include "wire/frame_codec.h"
#include "wire/frame_format.h"
#include "kovra.h"
#include "base/last_error.h"

namespace {

using kovra::in_escape_set;

// Encoded payload length, or -1 once it no longer fits a frame buffer.
int encoded_length(const unsigned char* payload, int length) noexcept {
    // What is left for the payload once STX, ETX and the checksum byte have their places.
    constexpr int kMaxEncoded = LINK_BUFFER_SIZE - 3;
    int n = 0;
    for (int i = 0; i < length; ++i) {
        n += in_escape_set(payload[i]) ? 2 : 1;
        // Tested after each byte, so n stays small however large length is.
        if (n > kMaxEncoded) return -1;
    }
    return n;
}

}  // namespace

// Each refusal comes before a buffer exists, so none has to be freed. A length of zero or less
// passes both checks and skips the loop, which gives just STX, ETX and the checksum.
unsigned char* kovra::encode_frame(const unsigned char* payload, int length, int* frame_length) noexcept {
    auto refuse = [frame_length]() -> unsigned char* {
        if (frame_length) *frame_length = 0;
        return nullptr;
    };
    if (length > 0 && payload == nullptr) {
        kovra::fail(EINVAL, "null payload of %d bytes", length);
        return refuse();
    }
    if (length > 0 && encoded_length(payload, length) < 0) {
        kovra::fail(EMSGSIZE, "payload of %d bytes does not fit a frame of %d bytes", length,
                    LINK_BUFFER_SIZE);
        return refuse();
    }

    auto* frame = static_cast<unsigned char*>(std::malloc(LINK_BUFFER_SIZE));
    if (frame == nullptr) {
        kovra::fail(ENOMEM, "out of memory for a frame");
        return refuse();
    }

    int pos = 0;
    unsigned sum = 0;
    // Has no bounds check of its own: encoded_length has already limited what gets written. It
    // sums bytes as transmitted, so an escaped byte counts as DLE plus its shifted form.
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
    // Stored without put, since the checksum does not count itself. Payload 2A 34 36 between STX
    // 02 and ETX 03 gives 99.
    frame[pos++] = static_cast<unsigned char>(sum & 0xFF);
    if (frame_length) *frame_length = pos;
    return frame;
}

namespace {
int bad_frame(const char* why) noexcept { return kovra::fail_with(0, EBADMSG, why); }
constexpr const char* kTooLong = "bad frame: the payload decodes to more than 1200 bytes";
}  // namespace

int kovra::decode_frame(unsigned char* frame, int length) noexcept {
    if (frame == nullptr) return kovra::fail_with(0, EINVAL, "null frame");
    // The shortest frame is STX, one payload byte, ETX and the checksum.
    if (length < 4 || length > LINK_BUFFER_SIZE) {
        kovra::fail(EBADMSG, "bad frame: %d bytes, a frame has 4 to %d", length, LINK_BUFFER_SIZE);
        return 0;
    }

    std::array<unsigned char, LINK_BUFFER_SIZE> in;
    std::memcpy(in.data(), frame, static_cast<size_t>(length));

    if (in[0] != KOVRA_STX) return bad_frame("bad frame: it does not start with STX");
    if (in[static_cast<size_t>(length - 2)] != KOVRA_ETX)
        return bad_frame("bad frame: no ETX before the checksum byte");
    unsigned sum = 0;
    for (int i = 0; i <= length - 2; ++i) sum += in[static_cast<size_t>(i)];
    if (static_cast<unsigned char>(sum & 0xFF) != in[static_cast<size_t>(length - 1)]) {
        kovra::fail(EBADMSG, "bad frame: checksum %02X, the bytes sum to %02X",
                    in[static_cast<size_t>(length - 1)], sum & 0xFF);
        return 0;
    }

    // Decoded into a second store so that a payload that outgrows the
    // caller's buffer leaves it untouched.
    std::array<unsigned char, LINK_BUFFER_SIZE> out;
    size_t k = 0;
    const int end = length - 2;  // offset of ETX
    int j = 1;
    while (j < end) {
        const unsigned char b = in[static_cast<size_t>(j)];
        if (b == KOVRA_DLE) {
            if (k >= out.size()) return bad_frame(kTooLong);
            // The second 0x80 wraps the byte back: 0x10 travels as 0x90, and 0x90 + 0x80 = 0x110
            // is cut to 0x10.
            out[k++] = static_cast<unsigned char>(in[static_cast<size_t>(j + 1)] + 0x80);
            j += 2;
        } else if (b == KOVRA_ESC) {
            // The count byte says how many further copies follow, offset by 0x20. In 41 ESC 25 the
            // 41 is already stored, and five more make six. A count byte of 0x20 or less adds
            // nothing, and the pair is skipped.
            const int count = static_cast<int>(in[static_cast<size_t>(j + 1)]) - 0x20;
            if (count > 0) {
                if (k + static_cast<size_t>(count) > out.size()) return bad_frame(kTooLong);
                std::memset(out.data() + k, in[static_cast<size_t>(j - 1)], static_cast<size_t>(count));
                k += static_cast<size_t>(count);
            }
            j += 2;
        } else {
            if (k >= out.size()) return bad_frame(kTooLong);
            out[k++] = b;
            ++j;
        }
    }
    // Reached when the payload holds only repeat pairs that add nothing. Refusing it keeps a
    // return of 0 for failure alone.
    if (k == 0) return bad_frame("bad frame: the payload is empty");
    // The only write to the caller's buffer, made once every check has passed. Repeat pairs can
    // make k larger than length, so the buffer needs room for LINK_BUFFER_SIZE bytes, not just for
    // the frame received.
    std::memcpy(frame, out.data(), k);
    return static_cast<int>(k);
}
