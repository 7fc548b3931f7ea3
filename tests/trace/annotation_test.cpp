// SPDX-License-Identifier: MIT
// What the wire trace says each chunk on the line means. Frames run across
// chunks, so every case is a sequence of chunks on one side of the line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovra.h"
#include "line_bytes.h"
#include "trace/trace_annotator.h"

namespace {

using kovra::TraceAnnotator;
using kovra::test::Bytes;
using kovra::test::frame_of;

// Feeds chunks to a TraceAnnotator and compares the text it returns for each with the expected
// meaning. One annotator serves all chunks of a case, because a frame begun in one chunk is named
// in the chunk that ends it. The constructor's flag picks the side of the line, which matters for
// the probe: the same bytes are "probe" from the host and a plain frame from the printer.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The last byte is the low byte of the sum of those before it: 02+2A+34+36+03 = 99 hex.
const Bytes kProbe{0x02, 0x2A, 0x34, 0x36, 0x03, 0x99};
const Bytes kHello = frame_of({'H', 'E', 'L', 'L', 'O'});
const Bytes kAck{KOVRA_ACK};
const Bytes kNak{KOVRA_NAK};

struct Case {
    const char* what;
    bool host_side;
    std::vector<Bytes> chunks;
    std::vector<std::string> meanings;  // one per chunk
};

TEST(TraceAnnotation, NamesWhatEachChunkCarries) {
    // Checksums decide several cases: the empty frame's 05 is right (02+03) and it is still bad,
    // while 02 41 42 03 adds up to 88, not 89. In the last case 02+01+03 = 06, so the byte that
    // would otherwise be an ACK completes the frame. In the repeat case 1B 23 adds three more 41s
    // and 10 86 yields 06.
    const std::vector<Case> cases = {
        {"the host's frames and answers", true,
         {kProbe, kHello, kAck, kNak},
         {"probe", "frame[48 45 4C 4C 4F]", "ACK", "NAK"}},
        {"the probe payload from the printer is only a frame", false,
         {kProbe}, {"frame[2A 34 36]"}},
        {"an answer and a reply read together", false,
         {join({kAck, kHello})}, {"ACK, frame[48 45 4C 4C 4F]"}},
        {"a reply read in pieces", false,
         {Bytes(kHello.begin(), kHello.begin() + 1), Bytes(kHello.begin() + 1, kHello.end() - 1),
          Bytes(kHello.end() - 1, kHello.end())},
         {"partial frame", "partial frame", "frame[48 45 4C 4C 4F]"}},
        {"a frame ends and the next begins in one chunk", false,
         {join({kHello, Bytes(kHello.begin(), kHello.begin() + 3)}),
          Bytes(kHello.begin() + 3, kHello.end())},
         {"frame[48 45 4C 4C 4F], partial frame", "frame[48 45 4C 4C 4F]"}},
        {"two answers at once", false, {{0x06, 0x06}}, {"ACK, ACK"}},
        {"stray bytes count once per run", false,
         {{0x41, 0x42, 0x03, 0x06, 0xFF}}, {"bytes outside a frame, ACK, bytes outside a frame"}},
        {"a wrong checksum", false, {{0x02, 0x41, 0x42, 0x03, 0x89}}, {"bad frame"}},
        {"the empty frame", false, {{0x02, 0x03, 0x05}}, {"bad frame"}},
        {"a frame cut short by an answer", false,
         {{0x02, 0x41, 0x42}, kNak}, {"partial frame", "bad frame, NAK"}},
        {"repeat pairs are expanded", false,
         {{0x02, 0x41, 0x1B, 0x23, 0x10, 0x86, 0x42, 0x03, 0x5C}}, {"frame[41 41 41 41 06 42]"}},
        {"a checksum byte that looks like an answer", false,
         {{0x02, 0x01, 0x03}, kAck}, {"partial frame", "frame[01]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new annotator per case, so an unfinished frame cannot carry over into the next.
        TraceAnnotator annotator(c.host_side);
        std::vector<std::string> got;
        for (const auto& chunk : c.chunks) got.push_back(annotator.annotate(chunk));
        EXPECT_EQ(got, c.meanings);
    }
}

TEST(TraceAnnotation, AFrameLongerThanTheBufferIsBad) {
    Bytes overlong{0x02};
    overlong.insert(overlong.end(), LINK_BUFFER_SIZE + 100, 'A');
    overlong.insert(overlong.end(), {0x03, 0x00});
    TraceAnnotator annotator(false);
    EXPECT_EQ(annotator.annotate(Bytes(overlong.begin(), overlong.begin() + 700)), "partial frame");
    // The tail past the buffer's limit belongs to the same bad frame: it is not reported as bytes
    // outside a frame.
    EXPECT_EQ(annotator.annotate(Bytes(overlong.begin() + 700, overlong.end())), "bad frame");
    // The line is between frames again.
    EXPECT_EQ(annotator.annotate(kAck), "ACK");
}

}  // namespace
