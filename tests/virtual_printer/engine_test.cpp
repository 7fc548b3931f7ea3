// SPDX-License-Identifier: MIT
// The emulated printer in-process, driven over its pseudo-terminal by a raw
// byte script, its answers checked with the library's codec.
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <cctype>

#include "emulator_test.h"

namespace {

using namespace kovra::test::emulator;

// Only the answering side is set here. Everything else keeps its default, so no reply follows the
// answer, and a test that wants replies fills in reply itself.
Options with(AnswerMode mode, int nak_count = 0) {
    Options o;
    o.answer = mode;
    o.nak_count = nak_count;
    return o;
}

// Each mode gets a fresh printer and the same good frame. Waiting for frame_received before
// draining matters most for silent: without it, an empty line could just mean that the printer had
// not read the frame yet.
TEST(VirtualPrinter, AnswersByMode) {
    const Bytes good = frame_of({0x41, 0x42});
    struct Case {
        const char* what;
        AnswerMode mode;
        Bytes answer;
    };
    for (const auto& c : std::vector<Case>{{"ack", AnswerMode::ack, kAck},
                                           {"nak", AnswerMode::nak, kNak},
                                           {"silent", AnswerMode::silent, {}}}) {
        SCOPED_TRACE(c.what);
        Session s(with(c.mode));
        s.host.write(good);
        ASSERT_TRUE(s.printer.wait_for(EventKind::frame_received, 1, kWait));
        // The whole drain is compared, so a second answer byte would fail the case just as a wrong
        // one would.
        EXPECT_EQ(s.host.drain(kQuiet), c.answer);
        const auto received = s.printer.events(EventKind::frame_received);
        EXPECT_EQ(received.at(0).payload, (Bytes{0x41, 0x42}));
        EXPECT_EQ(received.at(0).raw, good);
        // The expected answer is one byte or none, so its size is also the number of answer_sent
        // events to expect.
        EXPECT_EQ(s.printer.count(EventKind::answer_sent), c.answer.size());
    }
}

// With a count of 2, a frame is NAKed twice and its third copy is ACKed, which ends the count. The
// fourth A starts again and leaves one NAK counted when B arrives. If that count carried over to
// B, B would be ACKed on its second copy instead of its third.
TEST(VirtualPrinter, NakFirstCountsIdenticalRetransmissionsAsOneFrame) {
    Session s(with(AnswerMode::nak_first, 2));
    const Bytes a = frame_of({'A'});
    const Bytes b = frame_of({'B'});
    const std::vector<std::pair<Bytes, Bytes>> script = {
        {a, kNak}, {a, kNak}, {a, kAck},
        {a, kNak},                          // ACKed once: the same bytes again are a new frame
        {b, kNak}, {b, kNak}, {b, kAck},    // another frame starts its own count
    };
    for (size_t i = 0; i < script.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.exchange(script[i].first), script[i].second);
    }
}

TEST(VirtualPrinter, BadFramesAreNakedAndTheNextGoodOneAcked) {
    // The checksum is the low byte of the sum from STX through ETX. Here that is 2 + 1300 * 65 + 3
    // = 84505, so 0x19. It has to be right, so that the length is the only reason left for the
    // NAK.
    Bytes overlong{0x02};
    overlong.insert(overlong.end(), 1300, 'A');
    overlong.push_back(0x03);
    unsigned sum = 0;
    for (unsigned char c : overlong) sum += c;
    overlong.push_back(static_cast<unsigned char>(sum));

    Session s(with(AnswerMode::ack));
    // Only the first entry has a wrong sum: 02+41+42+03 is 0x88, and 0x89 is sent. The others add
    // up (02+03 = 05, 02+1B+10+03 = 30) and must be refused for what they carry.
    const std::vector<std::pair<const char*, Bytes>> bad = {
        {"wrong checksum", {0x02, 0x41, 0x42, 0x03, 0x89}},
        {"empty frame", {0x02, 0x03, 0x05}},
        {"payload decodes to nothing", {0x02, 0x1B, 0x10, 0x03, 0x30}},
        {"longer than the frame buffer", overlong},
    };
    for (const auto& [what, frame] : bad) {
        SCOPED_TRACE(what);
        EXPECT_EQ(s.exchange(frame), kNak);
    }
    // One event per bad frame shows that the tail of the overlong one was not taken for further
    // frames. The probe then shows that the reader is back between frames.
    EXPECT_EQ(s.printer.count(EventKind::bad_frame), bad.size());
    EXPECT_EQ(s.exchange(kProbe), kAck);
}

TEST(VirtualPrinter, SilentModeIgnoresBadFramesToo) {
    Session s(with(AnswerMode::silent));
    s.host.write({0x02, 0x41, 0x42, 0x03, 0x89});
    // The event proves the frame was read and judged, so the quiet line after it is a decision and
    // not a delay.
    ASSERT_TRUE(s.printer.wait_for(EventKind::bad_frame, 1, kWait));
    EXPECT_TRUE(s.host.drain(kQuiet).empty());
}

// The 0x06 in third place ends the frame at once, and 42 03 48 then count as noise between frames.
// The same 0x06 must not also be logged as the host's ACK, hence the zero count of host_ack.
TEST(VirtualPrinter, AckInsideAFrameDropsItUnanswered) {
    Session s(with(AnswerMode::ack));
    s.host.write({0x02, 0x41, 0x06, 0x42, 0x03, 0x48});
    ASSERT_TRUE(s.printer.wait_for(EventKind::frame_dropped, 1, kWait));
    EXPECT_TRUE(s.host.drain(kQuiet).empty());
    EXPECT_EQ(s.printer.count(EventKind::host_ack), 0u);
    // Noise between frames is ignored too; the next frame is served.
    s.host.write({0x03, 0x41, 0xFF});
    EXPECT_EQ(s.exchange(kProbe), kAck);
}

// The printer compares its own speed with the one set on the host's end of the line. A frame sent
// at another speed gives ignored_at_speed instead of frame_received, and no answer. Slower and
// faster hosts are both tried, with a matching one between them to show that the printer recovers.
TEST(VirtualPrinter, AnswersOnlyAtItsSpeed) {
    Options o;
    o.speed = 19200;
    Session s(o);  // the host line starts at 9600
    s.host.write(kProbe);
    ASSERT_TRUE(s.printer.wait_for(EventKind::ignored_at_speed, 1, kWait));
    EXPECT_TRUE(s.host.drain(kQuiet).empty());

    s.host.set_speed(B19200);
    EXPECT_EQ(s.exchange(kProbe), kAck);

    s.host.set_speed(B115200);
    s.host.write(kProbe);
    // Events add up over the session, so the second mismatch is awaited as number 2.
    ASSERT_TRUE(s.printer.wait_for(EventKind::ignored_at_speed, 2, kWait));
    EXPECT_TRUE(s.host.drain(kQuiet).empty());
    EXPECT_EQ(s.printer.count(EventKind::frame_received), 1u);
}

TEST(VirtualPrinter, KeepsServingWhileTheHostHasTheLineClosed) {
    Session s(with(AnswerMode::ack));
    EXPECT_EQ(s.exchange(kProbe), kAck);
    // The close comes before the new open, so for a moment no host holds the line. The printer
    // must outlast that, and its path must still lead to the same line afterwards.
    s.host.close();
    s.host = HostLine(s.printer.slave_path());
    EXPECT_EQ(s.exchange(kProbe), kAck);
}

TEST(VirtualPrinter, EchoesThePayloadAsAReplyFrame) {
    Options o;
    o.reply = ReplyMode::echo;
    Session s(o);
    // 0x06 and 0x15 are also the answer bytes, so they have to travel escaped inside the reply.
    // Comparing whole frames, not just payloads, checks that escaping too.
    const Bytes payload{0x31, 0x06, 0x15, 0xFF};
    EXPECT_EQ(s.exchange(frame_of(payload)), kAck);
    const Bytes reply = s.host.read_frame(kWait);
    EXPECT_EQ(hex(reply), hex(frame_of(payload)));
    s.host.write(kAck);
    ASSERT_TRUE(s.printer.wait_for(EventKind::reply_acked, 1, kWait));
    EXPECT_EQ(s.printer.events(EventKind::reply_acked).at(0).payload, payload);
}

TEST(VirtualPrinter, FixedReplyWithAndWithoutRepeatPairs) {
    // The payload mixes a run that can shrink (40 A), one that cannot because its bytes are
    // escaped (5 ACK), and one too long for a single pair (300 of 0x80, where a group covers at
    // most 224).
    Bytes payload(40, 'A');
    payload.insert(payload.end(), 5, KOVRA_ACK);
    payload.insert(payload.end(), 300, 0x80);
    payload.push_back('Z');
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        Options o;
        o.reply = ReplyMode::fixed;
        o.reply_payload = payload;
        o.compress = compress;
        Session s(o);
        EXPECT_EQ(s.exchange(frame_of({'?'})), kAck);
        const Bytes reply = s.host.read_frame(kWait);
        EXPECT_EQ(payload_of(reply), payload);
        // The search covers the checksum byte as well. The plain frame's checksum is 0x75 here; a
        // changed payload must not bring it to 0x1B, or the plain case would seem to hold a pair.
        const bool has_pair = std::find(reply.begin(), reply.end(), KOVRA_ESC) != reply.end();
        EXPECT_EQ(has_pair, compress);
        if (compress) {
            // Compressed, the body is 3 + 10 + 6 + 1 = 20 bytes and the frame 23. The plain frame
            // has 354, so the limit is 35.
            EXPECT_LT(reply.size(), frame_of(payload).size() / 10);
        } else {
            EXPECT_EQ(reply, frame_of(payload));
        }
        s.host.write(kAck);
        ASSERT_TRUE(s.printer.wait_for(EventKind::reply_acked, 1, kWait));
    }
}

TEST(VirtualPrinter, ProbeIsAckedButNeverAnswered) {
    for (ReplyMode mode : {ReplyMode::echo, ReplyMode::fixed}) {
        Options o;
        o.reply = mode;
        // In fixed mode the reply carries the probe's own payload, which shows that the rule looks
        // at the frame received and not at the one to be sent. The later frame 2A 34 is only the
        // start of the probe's payload and does get a reply, so the match is on the whole payload.
        o.reply_payload = {0x2A, 0x34, 0x36};
        Session s(o);
        EXPECT_EQ(s.exchange(kProbe), kAck);
        EXPECT_TRUE(s.host.drain(kQuiet).empty());
        EXPECT_EQ(s.printer.count(EventKind::reply_sent), 0u);
        // Replies are on: any other frame gets one.
        EXPECT_EQ(s.exchange(frame_of({0x2A, 0x34})), kAck);
        EXPECT_FALSE(s.host.read_frame(kWait).empty());
    }
}

// The limit of three includes the first transmission: two NAKs each bring the frame again, and the
// third makes the printer give up.
TEST(VirtualPrinter, NakedReplyIsSentAgainUpToThreeTimes) {
    Options o;
    o.reply = ReplyMode::echo;
    Session s(o);
    const Bytes payload{'H', 'i'};
    EXPECT_EQ(s.exchange(frame_of(payload)), kAck);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.host.read_frame(kWait), frame_of(payload));
        s.host.write(kNak);
    }
    ASSERT_TRUE(s.printer.wait_for(EventKind::reply_given_up, 1, kWait));
    EXPECT_TRUE(s.host.drain(kQuiet).empty());
    const auto sent = s.printer.events(EventKind::reply_sent);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent.back().transmission, 3);
    EXPECT_EQ(s.printer.events(EventKind::reply_given_up).at(0).transmission, 3);
}

TEST(VirtualPrinter, ReplyAcceptedOnSecondTransmission) {
    Options o;
    o.reply = ReplyMode::fixed;
    o.reply_payload = {0x01, 0x02, 0x03};
    Session s(o);
    EXPECT_EQ(s.exchange(frame_of({'x'})), kAck);
    const Bytes first = s.host.read_frame(kWait);
    s.host.write(kNak);
    // The repeat is the same frame byte for byte. Each transmission is logged as its own
    // reply_sent, so one reply accepted at the second try counts two.
    EXPECT_EQ(s.host.read_frame(kWait), first);
    s.host.write(kAck);
    ASSERT_TRUE(s.printer.wait_for(EventKind::reply_acked, 1, kWait));
    EXPECT_EQ(s.printer.count(EventKind::reply_sent), 2u);
    EXPECT_EQ(s.printer.count(EventKind::reply_given_up), 0u);
}

// Silence is treated differently from a NAK: the reply is dropped after one transmission and is
// not sent again.
TEST(VirtualPrinter, UnansweredReplyIsGivenUpAfterTheTimeout) {
    Options o;
    o.reply = ReplyMode::echo;
    o.reply_timeout = 300ms;
    Session s(o);
    EXPECT_EQ(s.exchange(frame_of({'1'})), kAck);
    EXPECT_FALSE(s.host.read_frame(kWait).empty());
    ASSERT_TRUE(s.printer.wait_for(EventKind::reply_given_up, 1, kWait));
    // Both times come from the printer's log, so delays in the test's own reading do not count.
    // Only the lower bound is checked, because a busy machine may give up later than 300 ms but
    // must not do so earlier.
    const auto sent = s.printer.events(EventKind::reply_sent).at(0).at;
    const auto given_up = s.printer.events(EventKind::reply_given_up).at(0).at;
    EXPECT_GE(given_up - sent, 300ms);
    EXPECT_EQ(s.printer.count(EventKind::reply_sent), 1u);
    // The printer moved on: the next frame gets its answer and its reply.
    EXPECT_EQ(s.exchange(frame_of({'2'})), kAck);
    EXPECT_EQ(payload_of(s.host.read_frame(kWait)), (Bytes{'2'}));
}

TEST(VirtualPrinter, AnswersFromTheHostWithNoReplyWaitingAreLogged) {
    Session s(with(AnswerMode::ack));
    s.host.write({0x06, 0x15});
    // The NAK is the second byte written, so once it is logged the ACK before it has been handled
    // too and can be counted without a wait.
    ASSERT_TRUE(s.printer.wait_for(EventKind::host_nak, 1, kWait));
    EXPECT_EQ(s.printer.count(EventKind::host_ack), 1u);
}

TEST(VirtualPrinter, ExitAfterEndsOnceTheLastExchangeIsOver) {
    Options o;
    o.reply = ReplyMode::echo;
    // The probe counts as one of the two frames although it gets no reply. The second frame
    // reaches the limit, but its exchange is over only when the reply is settled.
    o.exit_after = 2;
    Session s(o);
    EXPECT_EQ(s.exchange(kProbe), kAck);
    EXPECT_EQ(s.exchange(frame_of({'q'})), kAck);
    EXPECT_FALSE(s.host.read_frame(kWait).empty());
    // The reply still waits for its ACK.
    EXPECT_FALSE(s.printer.wait_finished(kQuiet));
    s.host.write(kAck);
    EXPECT_TRUE(s.printer.wait_finished(kWait));
}

TEST(VirtualPrinter, StopEndsServingWithAReplyWaiting) {
    Options o;
    o.reply = ReplyMode::echo;
    Session s(o);
    EXPECT_EQ(s.exchange(frame_of({'s'})), kAck);
    // Without this wait, stop() could come before the reply is out, and the case of a reply still
    // waiting would not be tested.
    ASSERT_TRUE(s.printer.wait_for(EventKind::reply_sent, 1, kWait));
    s.printer.stop();
    EXPECT_TRUE(s.printer.finished());
    s.printer.stop();  // again: nothing happens
}

// A trace line without its "seconds.milliseconds " stamp; "" when the stamp
// is malformed.
std::string without_stamp(const std::string& line) {
    // For "12.345 [77] x" the dot is at 2, the blank at 6 and the process id starts at 7. The size
    // is checked before line[dot + 4] is read, and it also keeps the later offsets within the
    // string.
    const auto dot = line.find('.');
    if (dot == 0 || dot == std::string::npos || line.size() < dot + 5 || line[dot + 4] != ' ')
        return "";
    for (size_t i = 0; i < dot + 4; ++i)
        if (i != dot && !std::isdigit(static_cast<unsigned char>(line[i]))) return "";
    // The printer's process id on every line.
    const std::string pid = "[" + std::to_string(getpid()) + "] ";
    // The printer runs inside the test process, so its id is the test's own. A line too short for
    // the id compares unequal and gives "".
    if (line.compare(dot + 5, pid.size(), pid) != 0) return "";
    std::string rest = line.substr(dot + 5 + pid.size());
    return rest;
}

// The first line also names the wall clock: "2026-12-17T11:14:51.123+00:00 ".
std::string without_wall_clock(const std::string& rest) {
    // The stamp is 30 characters long, with T at 10, the sign of the zone offset at 23 and the
    // closing blank at 29. Only these marks are checked, not the digits. A mismatch gives "",
    // which then fails against the expected line.
    if (rest.size() < 30 || rest[10] != 'T' || rest[23] == ' ' || rest[29] != ' ' ||
        (rest[23] != '+' && rest[23] != '-'))
        return "";
    return rest.substr(30);
}

TEST(VirtualPrinter, TracesBothDirectionsWithDecodedFrames) {
    // The callback holds shared ownership of the list and its lock, so both stay alive as long as
    // the printer can still call it.
    auto lines = std::make_shared<std::vector<std::string>>();
    auto lock = std::make_shared<std::mutex>();
    Options o;
    o.reply = ReplyMode::fixed;
    o.reply_payload = {0x41, 0x41, 0x41, 0x41, 0x41};
    o.compress = true;
    o.trace = [lines, lock](const std::string& line) {
        std::lock_guard g(*lock);
        lines->push_back(line);
    };
    Session s(o);
    EXPECT_EQ(s.exchange(frame_of({0x31})), kAck);
    EXPECT_FALSE(s.host.read_frame(kWait).empty());
    s.host.write(kAck);
    ASSERT_TRUE(s.printer.wait_for(EventKind::reply_acked, 1, kWait));
    // The lines are read without the lock below, so serving has to end first.
    s.printer.stop();

    // In the reply, 41 1B 24 is one A and 0x24 - 0x20 = 4 more, and 02+41+1B+24+03 gives the
    // checksum 85. 1/3 is the first of three possible transmissions.
    const std::vector<std::string> expected = {
        "host>printer 02 31 03 36  frame[31]",
        "printer>host 06  ACK",
        "printer>host 02 41 1B 24 03 85  reply[41 41 41 41 41] 1/3",
        "host>printer 06  ACK of the reply",
    };
    ASSERT_EQ(lines->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::string rest = without_stamp((*lines)[i]);
        EXPECT_EQ(i == 0 ? without_wall_clock(rest) : rest, expected[i]) << (*lines)[i];
    }
}

// Bad options are refused by the constructor itself, before start() is called.
TEST(VirtualPrinter, RefusesOptionsOutOfRange) {
    Options o;
    o.reply = ReplyMode::fixed;  // with no payload
    EXPECT_THROW(VirtualPrinter{o}, std::invalid_argument);
    Options s;
    s.speed = 12345;
    EXPECT_THROW(VirtualPrinter{s}, std::invalid_argument);
}

}  // namespace
