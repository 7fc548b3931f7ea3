// SPDX-License-Identifier: MIT
// The send's wake on its own: an ACK that came with a reply frame settles
// once that frame is delivered, not when an earlier frame's delivery ends.
#include <gtest/gtest.h>

#include <cstdint>

#include "kovra.h"
#include "link/answer_signal.h"

namespace kovra::test {
namespace {

TEST(AnswerSignal, AnAckWaitsForTheDeliveryOfItsOwnFrame) {
    AnswerSignal signal;
    EXPECT_TRUE(signal.settled(KOVRA_ACK));
    signal.defer(2);
    EXPECT_FALSE(signal.settled(KOVRA_ACK));
    EXPECT_TRUE(signal.settled(KOVRA_NAK));  // a refusal brings no reply to wait for
    signal.release_deferred(1);              // the frame before it
    EXPECT_FALSE(signal.settled(KOVRA_ACK));
    signal.release_deferred(2);
    EXPECT_TRUE(signal.settled(KOVRA_ACK));

    // A later frame (one lost on the way, say) releases it too.
    signal.defer(3);
    signal.release_deferred(4);
    EXPECT_TRUE(signal.settled(KOVRA_ACK));
    EXPECT_FALSE(signal.settled(0));

    // Frame numbers wrap, and 0 is never one.
    EXPECT_EQ(next_frame(UINT32_MAX), 1u);
    signal.defer(UINT32_MAX);
    signal.release_deferred(UINT32_MAX - 1);
    EXPECT_FALSE(signal.settled(KOVRA_ACK));
    signal.release_deferred(next_frame(UINT32_MAX));
    EXPECT_TRUE(signal.settled(KOVRA_ACK));
}

}  // namespace
}  // namespace kovra::test
