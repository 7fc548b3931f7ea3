// SPDX-License-Identifier: MIT
#include "reply_frames.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "wire/frame_format.h"
#include "kovra.h"

namespace kovra::vp {
namespace {

using kovra::in_escape_set;

constexpr size_t kMaxCopies = 0xFF - 0x20;  // 223, the largest count byte
constexpr size_t kMinCopiesWorthAPair = 3;  // a pair costs two bytes

}  // namespace

bool is_probe_payload(const Bytes& payload) { return payload == Bytes{0x2A, 0x34, 0x36}; }

std::optional<Bytes> encode_plain(const Bytes& payload) {
    int length = 0;
    std::unique_ptr<unsigned char, decltype(&std::free)> frame(
        format_command(payload.data(), static_cast<int>(payload.size()), &length), &std::free);
    if (!frame) return std::nullopt;
    return Bytes(frame.get(), frame.get() + length);
}

std::optional<Bytes> encode_compressed(const Bytes& payload) {
    Bytes f{KOVRA_STX};
    for (size_t i = 0; i < payload.size();) {
        const unsigned char b = payload[i];
        if (in_escape_set(b)) {
            f.push_back(KOVRA_DLE);
            f.push_back(static_cast<unsigned char>(b + 0x80));
            ++i;
            continue;
        }
        f.push_back(b);
        size_t copies = 0;
        while (i + 1 + copies < payload.size() && payload[i + 1 + copies] == b &&
               copies < kMaxCopies)
            ++copies;
        // Five equal bytes have four copies, so they go out as the byte, ESC, 0x24: three bytes
        // instead of five.
        if (copies >= kMinCopiesWorthAPair) {
            f.push_back(KOVRA_ESC);
            f.push_back(static_cast<unsigned char>(0x20 + copies));
            i += 1 + copies;
        } else {
            ++i;
        }
        // Keeps room for ETX and the checksum. The escape branch skips this test, so the size is
        // checked again at the end.
        if (f.size() + 2 > LINK_BUFFER_SIZE) return std::nullopt;
    }
    f.push_back(KOVRA_ETX);
    // The checksum is the low byte of the sum from STX through ETX: 02+2A+34+36+03 gives 99.
    unsigned sum = 0;
    for (unsigned char c : f) sum += c;
    f.push_back(static_cast<unsigned char>(sum));
    if (f.size() > LINK_BUFFER_SIZE) return std::nullopt;
    return f;
}

Bytes decode(const Bytes& frame) {
    if (frame.size() > LINK_BUFFER_SIZE) return {};
    Bytes buf(LINK_BUFFER_SIZE, 0);
    std::copy(frame.begin(), frame.end(), buf.begin());
    const int n = unformat_command(buf.data(), static_cast<int>(frame.size()));
    buf.resize(static_cast<size_t>(std::max(n, 0)));
    return buf;
}

std::optional<Bytes> build_reply_frame(const Bytes& payload, bool compress) {
    // decode returns empty for a rejected frame, so an empty payload would match a failure.
    if (payload.empty()) return std::nullopt;
    std::optional<Bytes> frame;
    if (compress) frame = encode_compressed(payload);
    if (!frame || decode(*frame) != payload) frame = encode_plain(payload);
    if (!frame || decode(*frame) != payload) return std::nullopt;
    return frame;
}

}  // namespace kovra::vp
