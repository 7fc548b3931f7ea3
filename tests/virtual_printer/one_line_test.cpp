// SPDX-License-Identifier: MIT
// The emulated printer as one printer on one line: one command at a time,
// so replies never pile up however fast the host sends, and a host that
// closed the line leaves nothing behind for the next one.
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "emulator_test.h"

namespace {

using namespace kovra::test::emulator;

Options echo() {
    Options o;
    o.reply = ReplyMode::echo;
    return o;
}

Bytes ack_and_reply(const Bytes& payload) {
    Bytes out = kAck;
    const Bytes f = frame_of(payload);
    out.insert(out.end(), f.begin(), f.end());
    return out;
}

TEST(OneLine, AFrameWhileAReplyAwaitsItsAnswerWaitsForThatExchange) {
    Session session(echo());
    auto& [printer, host] = session;
    host.write(frame_of({'A'}));
    EXPECT_EQ(host.read(1 + frame_of({'A'}).size(), kWait), ack_and_reply({'A'}));
    // The reply to A is not answered yet: B waits, C is refused at once.
    host.write(frame_of({'B'}));
    EXPECT_TRUE(host.drain(kQuiet).empty());
    host.write(frame_of({'C'}));
    EXPECT_EQ(host.read(1, kWait), kNak);
    // A's reply is taken: now B is answered, and replied to.
    host.write(kAck);
    EXPECT_EQ(host.read(1 + frame_of({'B'}).size(), kWait), ack_and_reply({'B'}));
    host.write(kAck);
    EXPECT_TRUE(host.drain(kQuiet).empty());
    EXPECT_EQ(printer.count(EventKind::frame_held), 1u);
    EXPECT_EQ(printer.count(EventKind::reply_acked), 2u);
}

TEST(OneLine, AHeldFrameIsRefusedOnceItHasWaitedTwoSeconds) {
    Session session(echo());
    auto& [printer, host] = session;
    host.write(frame_of({'A'}));
    EXPECT_EQ(host.read(1 + frame_of({'A'}).size(), kWait), ack_and_reply({'A'}));
    host.write(frame_of({'B'}));
    // Held for 2 s, well inside the host's 4-5 s wait for its answer.
    EXPECT_TRUE(host.read(1, 1700ms).empty());
    EXPECT_EQ(host.read(1, 1500ms), kNak);
}

// A host that sends as fast as it can and never reads or answers: the
// printer keeps one reply and one held frame at most, and refuses the rest.
TEST(OneLine, AFloodOfFramesNeverPilesUpReplies) {
    constexpr int kFrames = 500;
    Session session(echo());
    auto& [printer, host] = session;
    Bytes flood;
    for (int i = 0; i < kFrames; ++i) {
        const Bytes f = frame_of({'F', static_cast<unsigned char>(i % 200 + 1)});
        flood.insert(flood.end(), f.begin(), f.end());
    }
    host.write(flood);
    ASSERT_TRUE(printer.wait_for(EventKind::answer_sent, kFrames - 1, 10s));
    ASSERT_TRUE(printer.wait_for(EventKind::reply_sent, 1, kWait));
    std::this_thread::sleep_for(kQuiet);
    size_t acks = 0;
    for (const auto& e : printer.events(EventKind::answer_sent)) acks += e.byte == KOVRA_ACK;
    EXPECT_EQ(acks, 1u);
    EXPECT_EQ(printer.count(EventKind::reply_sent), 1u);
    EXPECT_EQ(printer.count(EventKind::frame_held), 1u);
}

// The host closes the line with a reply unanswered. The next host's first
// reply is its own; with keep_across_hosts the old one is still there and
// comes again at the new host's first NAK.
TEST(OneLine, TheNextHostMeetsAFreshPrinterUnlessRepliesAreKept) {
    struct Case {
        const char* what;
        bool keep;
        Bytes after_nak;  // what a NAK from the new host brings
    };
    for (const auto& c : std::vector<Case>{{"dropped", false, {}},
                                           {"kept", true, frame_of({'O', 'L', 'D'})}}) {
        SCOPED_TRACE(c.what);
        Options o = echo();
        o.keep_across_hosts = c.keep;
        VirtualPrinter printer(o);
        printer.start();
        {
            HostLine old_host(printer.slave_path());
            old_host.write(frame_of({'O', 'L', 'D'}));
            EXPECT_EQ(old_host.read(1 + frame_of({'O', 'L', 'D'}).size(), kWait), ack_and_reply({'O', 'L', 'D'}));
        }  // gone without answering the reply
        ASSERT_TRUE(printer.wait_for(EventKind::host_departed, 1, kWait));
        EXPECT_EQ(printer.events(EventKind::host_departed).at(0).transmission, 1);
        HostLine new_host(printer.slave_path());
        new_host.write(kNak);
        EXPECT_EQ(new_host.read(c.after_nak.size(), kWait), c.after_nak);
        if (c.keep) new_host.write(kAck);
        new_host.write(frame_of({'N', 'E', 'W'}));
        EXPECT_EQ(new_host.read(1 + frame_of({'N', 'E', 'W'}).size(), kWait), ack_and_reply({'N', 'E', 'W'}));
    }
}

}  // namespace
