// SPDX-License-Identifier: MIT
// The emulated printer's pure pieces: the host frame reader, the reply
// encoder with repeat pairs, and the command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "emulator_test.h"
#include "host_frame_reader.h"
#include "options.h"
#include "reply_frames.h"

namespace {

using namespace kovra::test::emulator;
using kovra::vp::HostFrameReader;
using Kind = HostFrameReader::Kind;

// The reader hands out an item only on the byte that completes one, so most bytes add nothing. The
// overflow mark is not kept; the test of overlong frames feeds the reader itself.
std::vector<std::pair<Kind, Bytes>> feed_all(HostFrameReader& r, const Bytes& bytes) {
    std::vector<std::pair<Kind, Bytes>> out;
    for (unsigned char b : bytes)
        if (auto item = r.feed(b)) out.emplace_back(item->kind, item->raw);
    return out;
}

// Each case has its own reader, so an unfinished frame cannot leak into the next case. The reader
// finds only where a frame ends and does not judge the sum: 02 41 03 06 comes out as a frame
// although its sum would be 46. That is why the byte after ETX must be taken as it is, even when
// it looks like an ACK or an STX. A dropped item holds the bytes before the ACK that ended it, and
// that ACK gives no item of its own.
TEST(HostFrameReader, FollowsTheReceiverRules) {
    struct Case {
        const char* what;
        Bytes in;
        std::vector<std::pair<Kind, Bytes>> out;
    };
    const std::vector<Case> cases = {
        {"one frame", {0x02, 0x2A, 0x34, 0x36, 0x03, 0x99},
         {{Kind::frame, {0x02, 0x2A, 0x34, 0x36, 0x03, 0x99}}}},
        {"answers between frames", {0x06, 0x15, 0x06}, {{Kind::ack, {0x06}}, {Kind::nak, {0x15}}, {Kind::ack, {0x06}}}},
        {"other bytes between frames are ignored", {0x03, 0x41, 0xFF, 0x10}, {}},
        {"checksum byte may be any control value", {0x02, 0x41, 0x03, 0x06, 0x02, 0x42, 0x03, 0x15},
         {{Kind::frame, {0x02, 0x41, 0x03, 0x06}}, {Kind::frame, {0x02, 0x42, 0x03, 0x15}}}},
        {"STX inside a frame does not restart it", {0x02, 0x41, 0x02, 0x42, 0x03, 0x8A},
         {{Kind::frame, {0x02, 0x41, 0x02, 0x42, 0x03, 0x8A}}}},
        {"ACK inside a frame drops it", {0x02, 0x41, 0x06, 0x42, 0x03, 0x48, 0x06},
         {{Kind::dropped, {0x02, 0x41}}, {Kind::ack, {0x06}}}},
        {"empty frame", {0x02, 0x03, 0x05}, {{Kind::frame, {0x02, 0x03, 0x05}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostFrameReader r;
        EXPECT_EQ(feed_all(r, c.in), c.out);
    }
}

// Past the cap the reader stops storing but keeps following the frame to its ETX and checksum
// byte. If it gave up at the cap, the remaining bytes would be read as if they lay between frames.
// The item still has kind frame, so a caller must look at overflow before using raw.
TEST(HostFrameReader, OverlongFrameIsMarkedAndCapped) {
    HostFrameReader r;
    Bytes in{0x02};
    in.insert(in.end(), 1300, 'A');
    in.insert(in.end(), {0x03, 0x00});
    std::optional<HostFrameReader::Item> last;
    for (unsigned char b : in)
        if (auto item = r.feed(b)) last = item;
    ASSERT_TRUE(last);
    EXPECT_EQ(last->kind, Kind::frame);
    EXPECT_TRUE(last->overflow);
    EXPECT_EQ(last->raw.size(), static_cast<size_t>(LINK_BUFFER_SIZE));
    // The reader is back between frames.
    EXPECT_FALSE(r.in_frame());
    // An ACK between frames gives an item of its own, while one inside a frame would come out as
    // dropped.
    ASSERT_TRUE(r.feed(0x06));
}

// A pair is ESC and a byte of 0x20 plus the number of further copies, so ten A become A 1B 29.
// That byte ends at 0xFF, or 223 copies, so one group covers 224 bytes and 500 splits into 224 +
// 224 + 52. A pair costs two bytes, so two further copies gain nothing and stay plain, while three
// save one. An escaped byte goes out as 0x10 and its value plus 0x80, and is written out in full
// each time.
TEST(ReplyEncoder, RepeatPairsOnlyAfterPlainBytes) {
    struct Case {
        const char* what;
        Bytes payload;
        Bytes frame_body;  // between STX and ETX
    };
    const std::vector<Case> cases = {
        {"run of 10", Bytes(10, 'A'), {'A', 0x1B, 0x20 + 9}},
        {"two copies stay plain", {'A', 'A', 'A', 'B'}, {'A', 'A', 'A', 'B'}},
        {"three copies make a pair", {'A', 'A', 'A', 'A', 'B'}, {'A', 0x1B, 0x23, 'B'}},
        {"a run longer than 224 starts over with the byte",
         Bytes(500, 'A'),
         {'A', 0x1B, 0xFF, 'A', 0x1B, 0xFF, 'A', 0x1B, 0x20 + 51}},
        {"escaped bytes never get a pair", Bytes(6, 0x06),
         {0x10, 0x86, 0x10, 0x86, 0x10, 0x86, 0x10, 0x86, 0x10, 0x86, 0x10, 0x86}},
        {"a run right after an escaped byte", {0x15, 'Z', 'Z', 'Z', 'Z', 'Z', 'Z'},
         {0x10, 0x95, 'Z', 0x1B, 0x25}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto frame = kovra::vp::encode_compressed(c.payload);
        ASSERT_TRUE(frame);
        // Dropping one byte in front and two at the end leaves what lies between STX and ETX, so
        // the table needs no checksums. Decoding the frame again then checks that the pairs mean
        // the same to the library.
        EXPECT_EQ(hex(Bytes(frame->begin() + 1, frame->end() - 2)), hex(c.frame_body));
        EXPECT_EQ(hex(payload_of(*frame)), hex(c.payload));
    }
}

// The seed is fixed, so a failing round comes back on the next run with the same standard library.
// Odd rounds draw from all byte values, even ones only from those below 0x20, where bytes that
// need escaping are frequent.
TEST(ReplyEncoder, RandomRunsRoundTripThroughTheLibraryDecoder) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> run(1, 300);
    for (int round = 0; round < 500; ++round) {
        Bytes p;
        while (p.size() < 600) {
            const auto b = static_cast<unsigned char>(round % 2 ? byte(rng) : byte(rng) % 0x20);
            p.insert(p.end(), static_cast<size_t>(run(rng)), b);
        }
        // The runs are added whole and may go well past 600, so the payload is cut to the size of
        // the buffer before encoding.
        p.resize(std::min<size_t>(p.size(), LINK_BUFFER_SIZE));
        SCOPED_TRACE(round);
        // An empty result is a valid outcome here. What must hold is that a frame, when there is
        // one, fits the buffer and decodes to the same payload.
        const auto frame = kovra::vp::build_reply_frame(p, true);
        if (!frame) continue;  // too many escaped bytes for one frame
        ASSERT_LE(frame->size(), static_cast<size_t>(LINK_BUFFER_SIZE));
        ASSERT_EQ(payload_of(*frame), p);
    }
}

TEST(ReplyEncoder, CompressionLetsLongRunsFitAFrame) {
    // As many bytes as the whole buffer holds: sent plain, STX, ETX and the checksum would take
    // the frame three bytes over. As a single run it shrinks to a few groups and fits.
    const Bytes full(LINK_BUFFER_SIZE, 'A');
    EXPECT_FALSE(kovra::vp::build_reply_frame(full, false));
    const auto frame = kovra::vp::build_reply_frame(full, true);
    ASSERT_TRUE(frame);
    EXPECT_EQ(payload_of(*frame), full);
    // Nothing carries 599 escaped bytes.
    EXPECT_FALSE(kovra::vp::build_reply_frame(Bytes(599, 0x02), true));
}

// Both ways of giving a value are used, "--speed 19200" and "--reply=2a3436". One argument may set
// two fields: nak:2 chooses nak_first and its count, and --reply with hex digits chooses fixed and
// its payload.
TEST(CommandLine, AcceptsEveryOption) {
    std::string error;
    const auto cl = kovra::vp::parse_command_line(
        {"--answer", "nak:2", "--reply=2a3436", "--compress", "--speed", "19200", "--exit-after",
         "3", "--link", "/tmp/x", "--trace", "--reply-timeout", "250"},
        error);
    ASSERT_TRUE(cl) << error;
    EXPECT_EQ(cl->options.answer, kovra::vp::AnswerMode::nak_first);
    EXPECT_EQ(cl->options.nak_count, 2);
    EXPECT_EQ(cl->options.reply, kovra::vp::ReplyMode::fixed);
    EXPECT_EQ(cl->options.reply_payload, (Bytes{0x2A, 0x34, 0x36}));
    EXPECT_TRUE(cl->options.compress);
    EXPECT_EQ(cl->options.speed, 19200u);
    EXPECT_EQ(cl->options.exit_after, 3);
    EXPECT_EQ(cl->link_path, "/tmp/x");
    EXPECT_TRUE(cl->trace);
    EXPECT_EQ(cl->options.reply_timeout.count(), 250);

    const auto defaults = kovra::vp::parse_command_line({}, error);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->options.answer, kovra::vp::AnswerMode::ack);
    EXPECT_EQ(defaults->options.reply, kovra::vp::ReplyMode::none);
    EXPECT_EQ(defaults->options.speed, 0u);
}

// then_ack is on by default, so only the command line with --then-end shows the field change. The
// gap and the process id are read as plain numbers, in milliseconds for the gap.
TEST(CommandLine, TakesAReplayWithItsOptions) {
    std::string error;
    const auto cl = kovra::vp::parse_command_line(
        {"--replay", "field.log", "--max-gap=20", "--strict", "--then-ack", "--link", "x", "--trace"},
        error);
    ASSERT_TRUE(cl) << error;
    EXPECT_EQ(cl->replay.file, "field.log");
    EXPECT_EQ(cl->replay.max_gap.count(), 20);
    EXPECT_TRUE(cl->replay.strict);
    EXPECT_TRUE(cl->replay.then_ack);
    EXPECT_EQ(cl->link_path, "x");
    EXPECT_TRUE(cl->trace);

    const auto plain = kovra::vp::parse_command_line({}, error);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->replay.file.empty());
    EXPECT_EQ(plain->replay.max_gap.count(), 1000);
    EXPECT_TRUE(plain->replay.then_ack);  // a recording is often part of a longer session
    EXPECT_FALSE(plain->background);
    EXPECT_FALSE(plain->options.keep_across_hosts);

    const auto shared = kovra::vp::parse_command_line(
        {"--replay", "all.log", "--pid", "4711", "--then-end", "--background"}, error);
    ASSERT_TRUE(shared) << error;
    EXPECT_EQ(shared->replay.pid, 4711);
    EXPECT_FALSE(shared->replay.then_ack);
    EXPECT_TRUE(shared->background);

    const auto keeping = kovra::vp::parse_command_line({"--keep-replies", "--reply", "echo"}, error);
    ASSERT_TRUE(keeping) << error;
    EXPECT_TRUE(keeping->options.keep_across_hosts);
}

// An empty message marks a command line that must be accepted. Texts are compared in full, so a
// change of wording has to be made here too. With several mistakes the first one is named: 'stray'
// is reported, not the --bogus after it. Options that clash with --replay are refused whether they
// stand before or after it.
TEST(CommandLine, MessagesNameTheMistake) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--ans", "ack"}, "unknown option --ans"},  // no abbreviations
        {{"--bogus=3"}, "unknown option --bogus"},
        {{"-hh"}, "unknown option -hh"},
        {{"--"}, "unknown option --"},
        {{"-"}, "unknown option -"},
        {{"--trace", "stray", "--bogus"}, "unexpected argument 'stray'"},
        {{"--trace=yes"}, "option --trace takes no value"},
        {{"--speed"}, "option --speed needs a value"},
        {{"--link", "--trace"}, ""},  // a value may start with a dash
        {{"--replay="}, "--replay needs a file"},
        {{"--max-gap", "-1", "--replay", "a.log"}, "--max-gap takes milliseconds, 0 or more, not '-1'"},
        {{"--strict"}, "--strict needs --replay FILE"},
        {{"--then-ack"}, "--then-ack needs --replay FILE"},
        {{"--pid", "7"}, "--pid needs --replay FILE"},
        {{"--replay", "a.log", "--pid", "0"}, "--pid takes a process id, 1 or more, not '0'"},
        {{"--replay", "a.log", "--then-ack", "--then-end"}, "--then-ack and --then-end do not go together"},
        {{"--replay", "a.log", "--keep-replies"},
         "--keep-replies does not go with --replay, which answers as the recording did"},
        {{"--replay", "a.log", "--chaos", "1"},
         "--chaos does not go with --replay, which answers as the recording did"},
        {{"--answer", "nak", "--replay", "a.log"},
         "--answer does not go with --replay, which answers as the recording did"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args.front());
        // A fresh string for each case, so that a message left from the case before cannot pass
        // for this one, and a successful parse is seen to leave it empty.
        std::string error;
        EXPECT_EQ(kovra::vp::parse_command_line(args, error).has_value(), message.empty());
        EXPECT_EQ(error, message);
    }
}

TEST(CommandLine, RejectsMistakesWithAMessage) {
    // Here it matters only that each is refused with some message. The last entry is valid hex and
    // fails by length alone: two digits make a byte, so it is one byte longer than the buffer.
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"},           {"stray"},           {"--answer", "maybe"},
        {"--answer", "nak:"},  {"--answer", "nak:-1"}, {"--reply", "2A3"},
        {"--reply", "ZZ"},     {"--reply", ""},     {"--speed", "12345"},
        {"--speed", "fast"},   {"--exit-after", "0"}, {"--speed"},
        {"--trace=yes"},       {"--reply-timeout", "0"},
        {"--reply", std::string(2 * (LINK_BUFFER_SIZE + 1), 'A')},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(args.front());
        std::string error;
        EXPECT_FALSE(kovra::vp::parse_command_line(args, error));
        EXPECT_FALSE(error.empty());
    }
    std::string error;
    // With the value joined by '=', the message must still name the option and the value
    // separately.
    EXPECT_FALSE(kovra::vp::parse_command_line({"--speed=fast"}, error));
    EXPECT_EQ(error, "--speed takes a baud rate such as 9600 or 115200, not 'fast'");
}

}  // namespace
