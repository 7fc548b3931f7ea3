// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kovra.h"
#include "line_bytes.h"

namespace {

using kovra::test::Bytes;
using kovra::test::hex;

// Holds format_command and unformat_command to hand-worked frames, size limits and random
// payloads. A payload goes through encode, which copies the returned frame and frees it; a frame
// goes through decode, which runs the decoder in place on a filled buffer and keeps a snapshot
// from before the call. make_frame and in_escape_set restate the framing and escaping rules
// separately, so expected values do not come from the code under test. The fill and the snapshot
// show whether the decoder wrote outside its payload.
constexpr unsigned char kFill = 0xEE;

// frame_length starts at -1 so that a call which never sets it differs from a refusal, which must
// store 0.
struct Encoded {
    bool ok = false;
    Bytes frame;
    int frame_length = -1;
};

// Takes pointer and length apart, so a test can pass a null payload or a negative length. The
// caller owns the returned buffer and releases it with free; a null return leaves ok false and
// frame empty.
Encoded encode_raw(const unsigned char* payload, int length) {
    Encoded e;
    unsigned char* f = format_command(payload, length, &e.frame_length);
    if (f != nullptr) {
        e.ok = true;
        // Clamped because a length of -1 would put the end of the range before its start.
        e.frame.assign(f, f + std::max(e.frame_length, 0));
        std::free(f);
    }
    return e;
}

Encoded encode(const Bytes& payload) {
    return encode_raw(payload.data(), static_cast<int>(payload.size()));
}

// The caller's side of the decoder: a LINK_BUFFER_SIZE buffer with the frame
// at its start and a known fill after it.
struct Decoded {
    int result = -1;
    Bytes before;  // the whole buffer before the call
    Bytes after;   // the whole buffer after the call
    Bytes payload() const { return Bytes(after.begin(), after.begin() + std::max(result, 0)); }
};

// The length is separate from the frame's size, so a test can claim fewer bytes than are there.
// The copy is clipped to LINK_BUFFER_SIZE, so a longer frame needs a buffer of its own.
Decoded decode(const Bytes& frame, int length) {
    Decoded d;
    d.before.assign(LINK_BUFFER_SIZE, kFill);
    std::copy_n(frame.begin(), std::min<size_t>(frame.size(), LINK_BUFFER_SIZE), d.before.begin());
    d.after = d.before;
    d.result = unformat_command(d.after.data(), length);
    return d;
}

Decoded decode(const Bytes& frame) { return decode(frame, static_cast<int>(frame.size())); }

// STX, body, ETX and the checksum over what is transmitted.
Bytes make_frame(const Bytes& body) {
    Bytes f;
    f.reserve(body.size() + 3);
    f.push_back(KOVRA_STX);
    // The body goes in as given, without escaping: callers write DLE and repeat pairs themselves,
    // and can place a raw STX or ACK inside a frame.
    for (unsigned char c : body) f.push_back(c);
    f.push_back(KOVRA_ETX);
    unsigned sum = 0;
    for (unsigned char c : f) sum += c;
    // Only the low byte of the sum is sent: for body FE, 02 + FE + 03 = 0x103 gives 03.
    f.push_back(static_cast<unsigned char>(sum));
    return f;
}

bool in_escape_set(unsigned char b) {
    static const Bytes set{0x02, 0x03, 0x04, 0x05, 0x06, 0x10, 0x11, 0x13, 0x15, 0x18, 0x1B};
    return std::find(set.begin(), set.end(), b) != set.end();
}

// ---- Encoder ------------------------------------------------------------

struct EncodeCase {
    const char* what;
    Bytes payload;
    Bytes frame;
};

// The checksum covers the escaped bytes, not the payload: for 41 02 1B 10 42 the frame from 02 to
// 03 adds up to 0x265, so 65 is sent.
TEST(FormatCommand, WorkedExamples) {
    const std::vector<EncodeCase> cases = {
        {"empty payload", {}, {0x02, 0x03, 0x05}},
        {"probe payload", {0x2A, 0x34, 0x36}, {0x02, 0x2A, 0x34, 0x36, 0x03, 0x99}},
        {"STX, ESC and DLE escaped",
         {0x41, 0x02, 0x1B, 0x10, 0x42},
         {0x02, 0x41, 0x10, 0x82, 0x10, 0x9B, 0x10, 0x90, 0x42, 0x03, 0x65}},
        {"ACK and NAK escaped, FF plain",
         {0x31, 0x06, 0x15, 0xFF},
         {0x02, 0x31, 0x10, 0x86, 0x10, 0x95, 0xFF, 0x03, 0x70}},
        {"checksum equal to ETX stays unescaped", {0xFE}, {0x02, 0xFE, 0x03, 0x03}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Encoded e = encode(c.payload);
        ASSERT_TRUE(e.ok);
        EXPECT_EQ(hex(e.frame), hex(c.frame));
        EXPECT_EQ(e.frame_length, static_cast<int>(c.frame.size()));
    }
}

TEST(FormatCommand, NonPositiveLengthGivesEmptyFrameWithoutReadingPayload) {
    for (int length : {0, -1, -1000}) {
        SCOPED_TRACE(length);
        // With a null pointer, an attempt to read the payload would crash here.
        const Encoded e = encode_raw(nullptr, length);
        ASSERT_TRUE(e.ok);
        EXPECT_EQ(hex(e.frame), "02 03 05");
        EXPECT_EQ(e.frame_length, 3);
    }
}

TEST(FormatCommand, EscapesExactlyTheElevenControlBytes) {
    for (int v = 0; v < 256; ++v) {
        const auto b = static_cast<unsigned char>(v);
        SCOPED_TRACE(v);
        // An escaped byte travels as DLE and the byte plus 0x80, so 1B becomes 10 9B. Running
        // through all 256 values catches an escape too many as well as one missing.
        const Bytes expected = in_escape_set(b)
                                   ? make_frame({KOVRA_DLE, static_cast<unsigned char>(b + 0x80)})
                                   : make_frame({b});
        const Encoded e = encode({b});
        ASSERT_TRUE(e.ok);
        EXPECT_EQ(hex(e.frame), hex(expected));
    }
    // The bytes named as plain stay plain, control-looking ones included.
    for (unsigned char b : {0x00, 0x01, 0x07, 0x0F, 0x12, 0x14, 0x16, 0x17, 0x19, 0x1A, 0x1C,
                            0x7F, 0x80, 0xFF}) {
        // Four bytes are STX, the byte itself, ETX and the checksum; an escape would make five.
        EXPECT_EQ(encode({b}).frame_length, 4) << int(b);
    }
}

// A frame costs 3 bytes beyond its payload, and an escaped byte counts twice: 598 * 2 + 3 = 1199
// fits, 599 * 2 + 3 = 1201 does not.
TEST(FormatCommand, SizeLimits) {
    struct Case {
        const char* what;
        Bytes payload;
        int frame_length;  // 0: refused
    };
    const std::vector<Case> cases = {
        {"1197 plain bytes fill the buffer exactly", Bytes(1197, 'A'), LINK_BUFFER_SIZE},
        {"1198 plain bytes are one too many", Bytes(1198, 'A'), 0},
        {"598 escaped bytes", Bytes(598, KOVRA_STX), 1199},
        {"599 escaped bytes", Bytes(599, KOVRA_ESC), 0},
        {"1195 plain and one escaped", [] {
             Bytes p(1195, 'A');
             p.push_back(KOVRA_NAK);
             return p;
         }(), LINK_BUFFER_SIZE},
        {"1196 plain and one escaped", [] {
             Bytes p(1196, 'A');
             p.push_back(KOVRA_NAK);
             return p;
         }(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Encoded e = encode(c.payload);
        EXPECT_EQ(e.ok, c.frame_length != 0);
        EXPECT_EQ(e.frame_length, c.frame_length);
        if (e.ok) {
            EXPECT_EQ(decode(e.frame).payload(), c.payload);
        }
    }
}

TEST(FormatCommand, NullPayloadWithPositiveLengthIsRefused) {
    const Encoded e = encode_raw(nullptr, 5);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.frame_length, 0);
}

// ---- Decoder --------------------------------------------------------------

struct DecodeCase {
    const char* what;
    Bytes frame;
    Bytes payload;  // empty: the result is 0 and the buffer is untouched
};

// An ASSERT that fails leaves only this helper, so the caller's remaining cases still run.
void check_decode(const DecodeCase& c) {
    SCOPED_TRACE(std::string(c.what) + ": " + hex(c.frame));
    const Decoded d = decode(c.frame);
    ASSERT_EQ(d.result, static_cast<int>(c.payload.size()));
    if (c.payload.empty()) {
        EXPECT_EQ(d.after, d.before);
        return;
    }
    EXPECT_EQ(hex(d.payload()), hex(c.payload));
    // Everything past the payload keeps what it held, frame bytes included.
    EXPECT_TRUE(std::equal(d.after.begin() + d.result, d.after.end(), d.before.begin() + d.result));
}

// A repeat pair is ESC and a count, and adds count - 0x20 copies of the frame byte just before the
// ESC: 41 1B 23 gives one 41 and three more. That byte is taken as transmitted, not as decoded,
// hence 83 after the pair 10 83.
TEST(UnformatCommand, WorkedExamples) {
    const std::vector<DecodeCase> cases = {
        {"repeat pair, then an escaped pair",
         {0x02, 0x41, 0x1B, 0x23, 0x10, 0x86, 0x42, 0x03, 0x5C},
         {0x41, 0x41, 0x41, 0x41, 0x06, 0x42}},
        {"count 0x20 adds nothing", {0x02, 0x58, 0x1B, 0x20, 0x59, 0x03, 0xF1}, {0x58, 0x59}},
        {"count 0xFF adds 223", {0x02, 0x41, 0x1B, 0xFF, 0x03, 0x60}, Bytes(224, 0x41)},
        {"repeat directly after STX", {0x02, 0x1B, 0x22, 0x03, 0x42}, {0x02, 0x02}},
        {"repeat after an escaped pair uses the raised byte",
         {0x02, 0x10, 0x83, 0x1B, 0x22, 0x03, 0xD5},
         {0x03, 0x83, 0x83}},
        {"final DLE takes ETX as partner", {0x02, 0x41, 0x10, 0x03, 0x56}, {0x41, 0x83}},
        {"checksum equal to ETX", {0x02, 0xFE, 0x03, 0x03}, {0xFE}},
        {"too short", {0x02, 0x03, 0x05}, {}},
        {"wrong checksum", {0x02, 0x41, 0x42, 0x03, 0x89}, {}},
    };
    for (const auto& c : cases) check_decode(c);
}

// The frames with a wrong first or second-to-last byte carry a correct checksum, so only the
// marker can get them rejected. A valid frame that decodes to nothing also returns 0, the same as
// a rejection.
TEST(UnformatCommand, EdgeCases) {
    const std::vector<DecodeCase> cases = {
        {"final ESC yields nothing", make_frame({0x41, 0x1B}), {0x41}},
        {"count 0x21 adds one copy", make_frame({0x41, 0x1B, 0x21}), {0x41, 0x41}},
        {"count 0x00 is skipped", make_frame({0x41, 0x1B, 0x00, 0x42}), {0x41, 0x42}},
        {"count 0x10 is a count, not a DLE", make_frame({0x41, 0x1B, 0x10, 0x42}), {0x41, 0x42}},
        {"count 0x80 read unsigned", make_frame({0x41, 0x1B, 0x80}), Bytes(0x61, 0x41)},
        {"repeat after a repeat pair copies its count byte",
         make_frame({0x41, 0x1B, 0x22, 0x1B, 0x23}),
         {0x41, 0x41, 0x41, 0x22, 0x22, 0x22}},
        {"a skipped pair alone gives 0", {0x02, 0x1B, 0x10, 0x03, 0x30}, {}},
        {"raw STX, ACK and NAK are payload", make_frame({0x41, 0x02, 0x06, 0x15}),
         {0x41, 0x02, 0x06, 0x15}},
        {"escaped value wraps modulo 256", make_frame({0x10, 0xFF}), {0x7F}},
        {"first byte not STX", {0x01, 0x41, 0x03, 0x45}, {}},
        {"second-to-last byte not ETX", {0x02, 0x41, 0x04, 0x47}, {}},
    };
    for (const auto& c : cases) check_decode(c);
}

TEST(UnformatCommand, ExpansionUpToTheBufferSize) {
    // 5 * (1 + 223) + (1 + 79) = 1200 bytes: the most a caller's buffer
    // holds. Each pair follows a plain 41, since a pair right after a pair
    // would repeat the count byte.
    Bytes body;
    for (int i = 0; i < 5; ++i) body.insert(body.end(), {0x41, 0x1B, 0xFF});
    body.insert(body.end(), {0x41, 0x1B, 0x20 + 79});
    check_decode({"exactly LINK_BUFFER_SIZE", make_frame(body), Bytes(LINK_BUFFER_SIZE, 0x41)});

    // Raises the last count from 0x6F to 0x70, which makes 1201 bytes. The buffer must come back
    // untouched, so the overflow has to be noticed before anything is written to it.
    body.back() += 1;
    check_decode({"one byte more is rejected", make_frame(body), {}});

    Bytes far{0x41};
    for (int i = 0; i < 200; ++i) far.insert(far.end(), {0x1B, 0xFF});
    check_decode({"far beyond is rejected", make_frame(far), {}});
}

TEST(UnformatCommand, LengthOutsideTheFrameBufferIsRejectedUnread) {
    // A frame that would pass every other test at 1201 bytes.
    const Bytes big = make_frame(Bytes(1198, 'A'));
    ASSERT_EQ(big.size(), 1201u);
    // Uses its own 1201-byte buffer, since decode would clip the frame to 1200.
    Bytes buffer = big;
    const Bytes before = buffer;
    EXPECT_EQ(unformat_command(buffer.data(), 1201), 0);
    EXPECT_EQ(buffer, before);

    const Bytes largest = make_frame(Bytes(1197, 'A'));
    check_decode({"1200-byte frame", largest, Bytes(1197, 'A')});

    for (int length : {3, 2, 1, 0, -1}) {
        SCOPED_TRACE(length);
        const Decoded d = decode({0x02, 0x03, 0x05}, length);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.after, d.before);
    }
}

// Length 6 is within the accepted range, which leaves the null pointer as the reason to refuse.
TEST(UnformatCommand, NullFrameIsRejected) { EXPECT_EQ(unformat_command(nullptr, 6), 0); }

// ---- Both ways ----------------------------------------------------------------

TEST(FrameCodec, EmptyFrameIsBuiltButNotAccepted) {
    // The encoder's three-byte frame is below the decoder's minimum of four, so an empty payload
    // has no round trip.
    const Encoded e = encode({});
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(decode(e.frame).result, 0);
}

TEST(FrameCodec, RandomPayloadsRoundTrip) {
    // The fixed seed repeats the same payloads on each run of a build, so a failing round can be
    // reproduced.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> control(0, 0x1F);
    std::uniform_int_distribution<int> percent(0, 99);
    int refused = 0;
    for (int round = 0; round < 3000; ++round) {
        // Short, mid-sized and near-limit payloads, some heavy in control bytes.
        const int max_len = round % 3 == 0 ? 16 : round % 3 == 1 ? 598 : 1197;
        // Starts at 1 because an empty payload does not decode. Up to 598 bytes fit even if every
        // one is escaped, so only rounds with the 1197 limit can be refused.
        const int len = std::uniform_int_distribution<int>(1, max_len)(rng);
        const int control_share = percent(rng);
        Bytes p(static_cast<size_t>(len));
        for (auto& b : p)
            b = static_cast<unsigned char>(percent(rng) < control_share ? control(rng) : byte(rng));

        size_t encoded = 0;
        // Predicts the frame size from the test's own escape set; the encoder must agree both on
        // whether it fits and on the exact length.
        for (unsigned char b : p) encoded += in_escape_set(b) ? 2 : 1;
        const bool fits = encoded + 3 <= LINK_BUFFER_SIZE;

        SCOPED_TRACE("round " + std::to_string(round) + ", length " + std::to_string(len));
        const Encoded e = encode(p);
        ASSERT_EQ(e.ok, fits);
        if (!fits) {
            ++refused;
            continue;
        }
        ASSERT_EQ(e.frame_length, static_cast<int>(encoded + 3));
        const Decoded d = decode(e.frame);
        ASSERT_EQ(d.result, len);
        ASSERT_EQ(d.payload(), p);
    }
    // Both branches were exercised.
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, 1500);
}

}  // namespace
