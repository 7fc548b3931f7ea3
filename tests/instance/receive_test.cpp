// SPDX-License-Identifier: MIT
#include "instance_fixture.h"

namespace kovra::test {
namespace {

unsigned char flag() { return __atomic_load_n(&ackNakFlag, __ATOMIC_ACQUIRE); }

// Waits until ackNakFlag holds `value`.
bool flag_becomes(unsigned char value) {
    for (int i = 0; i < 2000; ++i) {
        if (flag() == value) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST_F(InstanceTest, AckAndNakBetweenFramesAreRecorded) {
    open_instance();
    for (unsigned char b : {KOVRA_ACK, KOVRA_NAK, KOVRA_ACK}) {
        pty.write_master({b});
        EXPECT_TRUE(flag_becomes(b));
    }
    // ETX and other bytes between frames leave the flag as it was.
    pty.write_master({KOVRA_ETX, 0x41, 0x00, 0xFF});
    pty.write_master(frame_of({0x42}));
    EXPECT_EQ(line_output(1), (Bytes{KOVRA_ACK}));
    EXPECT_EQ(flag(), KOVRA_ACK);
    EXPECT_EQ(line_output(1, 100ms), Bytes{});  // nothing else answered
}

TEST_F(InstanceTest, ProbeFrameIsAnsweredDeliveredAndAnnounced) {
    open_instance();
    pty.write_master({0x02, 0x2A, 0x34, 0x36, 0x03, 0x99});
    EXPECT_EQ(line_output(1), (Bytes{KOVRA_ACK}));
    EXPECT_EQ(Announcements::wait_for(1), (std::vector<int>{3}));
    EXPECT_EQ(fetch(), (Bytes{0x2A, 0x34, 0x36}));
}

TEST_F(InstanceTest, RejectedFramesAreNakedAndNotDelivered) {
    struct Case {
        const char* what;
        Bytes frame;
    } cases[] = {
        {"bad checksum", {0x02, 0x2A, 0x34, 0x36, 0x03, 0x98}},
        {"empty payload", {0x02, 0x03, 0x05}},
        {"only a skipped repeat pair", {0x02, 0x1B, 0x10, 0x03, 0x30}},
    };
    open_instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pty.write_master(c.frame);
        EXPECT_EQ(line_output(1), (Bytes{KOVRA_NAK}));
    }
    EXPECT_EQ(fetch(LINK_BUFFER_SIZE, 0), Bytes{});
    EXPECT_TRUE(Announcements::snapshot().empty());
}

// Payloads chosen so that the checksum byte takes a control value.
TEST_F(InstanceTest, ControlValuedChecksumsCompleteTheirFrame) {
    open_instance();
    // The flag is process-wide: an earlier test in this process may have left an answer.
    __atomic_store_n(&ackNakFlag, 0, __ATOMIC_RELEASE);
    for (unsigned char checksum : {0x02, 0x03, 0x06, 0x15}) {
        // 0x02 + 0x41 + x + 0x03 == checksum (mod 256); x is outside the escape set.
        const auto x = static_cast<unsigned char>(checksum - 0x46);
        const Bytes frame{0x02, 0x41, x, 0x03, checksum};
        SCOPED_TRACE(static_cast<int>(checksum));
        pty.write_master(frame);
        EXPECT_EQ(line_output(1), (Bytes{KOVRA_ACK}));
        EXPECT_EQ(fetch(), (Bytes{0x41, x}));
    }
    EXPECT_EQ(flag(), 0);  // no checksum byte was taken for an answer
}

TEST_F(InstanceTest, AckInsideAFrameDropsTheFrameButCountsAsAnswer) {
    open_instance();
    pty.write_master({0x02, 0x41, 0x42, KOVRA_ACK});
    EXPECT_TRUE(flag_becomes(KOVRA_ACK));
    pty.write_master({0x43, 0x03, 0x88});  // the rest of the broken frame is ignored
    EXPECT_EQ(line_output(1, 200ms), Bytes{});
    pty.write_master({0x02, 0x41, KOVRA_NAK});
    EXPECT_TRUE(flag_becomes(KOVRA_NAK));
    EXPECT_TRUE(Announcements::snapshot().empty());
    pty.write_master(frame_of({0x44}));  // and the next frame is whole again
    EXPECT_EQ(line_output(1), (Bytes{KOVRA_ACK}));
    EXPECT_EQ(fetch(), (Bytes{0x44}));
}

TEST_F(InstanceTest, StxInsideAFrameIsAPayloadByte) {
    open_instance();
    pty.write_master({0x02, 0x41, 0x02, 0x42, 0x03, 0x8A});
    EXPECT_EQ(line_output(1), (Bytes{KOVRA_ACK}));
    EXPECT_EQ(fetch(), (Bytes{0x41, 0x02, 0x42}));
}

TEST_F(InstanceTest, FramesBackToBackAreEachAnsweredAndDelivered) {
    open_instance();
    pty.write_master(concat({frame_of({0x31}), frame_of({0x32, 0x33}), frame_of({0x34, 0x35, 0x36})}));
    EXPECT_EQ(line_output(3), (Bytes{KOVRA_ACK, KOVRA_ACK, KOVRA_ACK}));
    EXPECT_EQ(Announcements::wait_for(3), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(fetch(), (Bytes{0x31, 0x32, 0x33, 0x34, 0x35, 0x36}));
}

TEST_F(InstanceTest, OverlongFrameIsDroppedWholeWithNak) {
    open_instance();
    Bytes longest(LINK_BUFFER_SIZE - 3, 0x41);  // a frame of exactly LINK_BUFFER_SIZE bytes
    pty.write_master(frame_of(longest));
    EXPECT_EQ(line_output(1), (Bytes{KOVRA_ACK}));
    EXPECT_EQ(fetch(), longest);

    Bytes overlong{0x02};
    overlong.insert(overlong.end(), 3000, 0x41);
    overlong.insert(overlong.end(), {0x03, 0x00});
    pty.write_master(overlong);
    EXPECT_EQ(line_output(1), (Bytes{KOVRA_NAK}));
    pty.write_master(frame_of({0x42}));
    EXPECT_EQ(line_output(1), (Bytes{KOVRA_ACK}));
    EXPECT_EQ(fetch(), (Bytes{0x42}));
    EXPECT_EQ(Announcements::wait_for(2), (std::vector<int>{LINK_BUFFER_SIZE - 3, 1}));
}

// The printer matches answers to frames by their order: the NAK of an
// over-long frame must not overtake the ACK of the good frame before it.
TEST_F(InstanceTest, AnswersLeaveInFrameOrderAroundAnOverlongFrame) {
    open_instance();
    Bytes overlong{0x02};
    overlong.insert(overlong.end(), 1300, 0x41);
    overlong.insert(overlong.end(), {0x03, 0x00});
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const Bytes good{0x30, static_cast<unsigned char>(0x30 + round)};
        pty.write_master(concat({frame_of(good), overlong, frame_of({0x42})}));
        EXPECT_EQ(hex(line_output(3)), hex(Bytes{KOVRA_ACK, KOVRA_NAK, KOVRA_ACK}));
        // Each ACK goes out before its payload can be fetched.
        EXPECT_EQ(Announcements::wait_for(2 * (round + 1)).size(), 2u * (round + 1));
        EXPECT_EQ(fetch(), concat({good, Bytes{0x42}}));
    }
}

TEST_F(InstanceTest, NullCallbackStillDelivers) {
    open_instance(nullptr);
    pty.write_master(frame_of({0x41, 0x42}));
    EXPECT_EQ(line_output(1), (Bytes{KOVRA_ACK}));
    EXPECT_EQ(fetch(), (Bytes{0x41, 0x42}));
}

TEST_F(InstanceTest, RepeatPairsAreExpanded) {
    open_instance();
    pty.write_master({0x02, 0x41, 0x1B, 0x23, 0x10, 0x86, 0x42, 0x03, 0x5C});
    EXPECT_EQ(line_output(1), (Bytes{KOVRA_ACK}));
    EXPECT_EQ(Announcements::wait_for(1), (std::vector<int>{6}));
    EXPECT_EQ(fetch(), (Bytes{0x41, 0x41, 0x41, 0x41, 0x06, 0x42}));
}

}  // namespace
}  // namespace kovra::test
