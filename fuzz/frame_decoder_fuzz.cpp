// SPDX-License-Identifier: MIT
// Decoder under arbitrary input: no sanitizer finding, never a result above
// LINK_BUFFER_SIZE, nothing touched past the payload (the whole buffer on a
// rejection), nothing read past the frame, and the same answer as a plain
// reference decoder written straight from the frame rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kovra.h"

namespace {

// Straightforward and unbounded: returns the payload, or nothing for a frame
// that fails an acceptance test.
bool reference_decode(const uint8_t* f, size_t n, std::vector<uint8_t>& out) {
    out.clear();
    if (n < 4) return false;
    if (f[0] != KOVRA_STX || f[n - 2] != KOVRA_ETX) return false;
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < n; ++i) sum += f[i];
    if ((sum & 0xFF) != f[n - 1]) return false;
    for (size_t j = 1; j < n - 2;) {
        if (f[j] == KOVRA_DLE) {
            out.push_back(static_cast<uint8_t>(f[j + 1] + 0x80));
            j += 2;
        } else if (f[j] == KOVRA_ESC) {
            const int count = int{f[j + 1]} - 0x20;
            for (int c = 0; c < count; ++c) out.push_back(f[j - 1]);
            j += 2;
        } else {
            out.push_back(f[j]);
            ++j;
        }
    }
    return true;
}

void check(bool ok) {
    if (!ok) std::abort();
}

void check_frame(const uint8_t* data, size_t size) {
    // The caller's buffer is exactly LINK_BUFFER_SIZE bytes on the heap, so
    // any access beyond it is an AddressSanitizer finding. Two copies differ
    // only past the frame: a decoder that reads there could tell them apart.
    const size_t in_buffer = size < LINK_BUFFER_SIZE ? size : LINK_BUFFER_SIZE;
    auto* a = static_cast<uint8_t*>(std::malloc(LINK_BUFFER_SIZE));
    auto* b = static_cast<uint8_t*>(std::malloc(LINK_BUFFER_SIZE));
    check(a != nullptr && b != nullptr);
    std::memset(a, 0x00, LINK_BUFFER_SIZE);
    std::memset(b, 0xFF, LINK_BUFFER_SIZE);
    if (in_buffer > 0) {
        std::memcpy(a, data, in_buffer);
        std::memcpy(b, data, in_buffer);
    }
    const std::vector<uint8_t> a_before(a, a + LINK_BUFFER_SIZE);
    const std::vector<uint8_t> b_before(b, b + LINK_BUFFER_SIZE);

    const int length = static_cast<int>(size);
    const int ra = unformat_command(a, length);
    const int rb = unformat_command(b, length);

    check(ra >= 0 && ra <= LINK_BUFFER_SIZE);
    check(ra == rb);
    const auto k = static_cast<size_t>(ra);
    check(std::memcmp(a, b, k) == 0);
    check(std::memcmp(a + k, a_before.data() + k, LINK_BUFFER_SIZE - k) == 0);
    check(std::memcmp(b + k, b_before.data() + k, LINK_BUFFER_SIZE - k) == 0);

    std::vector<uint8_t> expected;
    const bool accepted = size <= LINK_BUFFER_SIZE && reference_decode(data, size, expected) &&
                          !expected.empty() && expected.size() <= LINK_BUFFER_SIZE;
    if (accepted) {
        check(k == expected.size());
        check(std::memcmp(a, expected.data(), k) == 0);
    } else {
        check(ra == 0);
    }

    std::free(a);
    std::free(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_frame(data, size);
    // Random bytes rarely pass the acceptance tests, so the same input is also
    // tried with STX, ETX and the checksum put right: that reaches the payload
    // decoding with every input.
    if (size >= 4 && size <= LINK_BUFFER_SIZE) {
        std::vector<uint8_t> repaired(data, data + size);
        repaired[0] = KOVRA_STX;
        repaired[size - 2] = KOVRA_ETX;
        unsigned sum = 0;
        for (size_t i = 0; i + 1 < size; ++i) sum += repaired[i];
        repaired[size - 1] = static_cast<uint8_t>(sum);
        check_frame(repaired.data(), size);
    }
    return 0;
}
