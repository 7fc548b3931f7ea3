// SPDX-License-Identifier: MIT
// Encoder under arbitrary payloads: a payload whose frame fits comes out as
// the frame a plain reference encoder builds and decodes back to itself; one
// that does not fit is refused with null and a frame length of 0, without a
// write past the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kovra.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Written out again on purpose: the oracle shares no code with the encoder.
bool escaped(uint8_t b) {
    switch (b) {
        case 0x02: case 0x03: case 0x04: case 0x05: case 0x06:
        case 0x10: case 0x11: case 0x13: case 0x15: case 0x18: case 0x1B:
            return true;
        default:
            return false;
    }
}

std::vector<uint8_t> reference_encode(const uint8_t* p, size_t n) {
    std::vector<uint8_t> f{KOVRA_STX};
    for (size_t i = 0; i < n; ++i) {
        if (escaped(p[i])) {
            f.push_back(KOVRA_DLE);
            f.push_back(static_cast<uint8_t>(p[i] + 0x80));
        } else {
            f.push_back(p[i]);
        }
    }
    f.push_back(KOVRA_ETX);
    unsigned sum = 0;
    for (uint8_t b : f) sum += b;
    f.push_back(static_cast<uint8_t>(sum));
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size heap copy, so a read past the payload is a finding.
    auto* payload = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    check(payload != nullptr);
    if (size) std::memcpy(payload, data, size);
    const int length = static_cast<int>(size);

    const std::vector<uint8_t> expected = reference_encode(payload, size);
    int frame_length = -1;
    unsigned char* frame = format_command(payload, length, &frame_length);

    if (expected.size() > LINK_BUFFER_SIZE) {
        check(frame == nullptr);
        check(frame_length == 0);
        std::free(payload);
        return 0;
    }
    check(frame != nullptr);
    check(frame_length == static_cast<int>(expected.size()));
    check(std::memcmp(frame, expected.data(), expected.size()) == 0);

    // The frame buffer is LINK_BUFFER_SIZE bytes, as the decoder's callers
    // guarantee; the decoder writes the payload over it.
    const int decoded = unformat_command(frame, frame_length);
    if (size == 0) {
        check(decoded == 0);  // the one frame the encoder builds and the decoder refuses
    } else {
        check(decoded == length);
        check(std::memcmp(frame, payload, size) == 0);
    }
    std::free(frame);
    std::free(payload);
    return 0;
}
