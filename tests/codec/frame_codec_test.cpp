#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "kovra.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes encode(const Bytes& payload) {
    int n = -1;
    unsigned char* f = format_command(payload.data(), static_cast<int>(payload.size()), &n);
    if (f == nullptr) return {};
    Bytes out(f, f + n);
    std::free(f);
    return out;
}

TEST(FrameCodec, ProbePayload) {
    EXPECT_EQ(encode({0x2A, 0x34, 0x36}), (Bytes{0x02, 0x2A, 0x34, 0x36, 0x03, 0x99}));
}

}  // namespace
