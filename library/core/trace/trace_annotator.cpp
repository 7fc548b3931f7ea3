// SPDX-License-Identifier: MIT
#include "trace/trace_annotator.h"

#include <algorithm>
#include <array>

#include "kovra.h"
#include "base/last_error.h"
#include "trace/trace_line.h"
#include "wire/frame_codec.h"

namespace kovra {
namespace {

// Compared as a whole frame, so one differing byte sends the frame to decode_frame instead. The
// last byte equals the sum of the five before it: 02+2A+34+36+03 = 99 hex.
constexpr std::array<unsigned char, 6> kProbe{0x02, 0x2A, 0x34, 0x36, 0x03, 0x99};

void add(std::string& out, std::string_view meaning) {
    if (!out.empty()) out += ", ";
    out += meaning;
}

}  // namespace

// receiver_ keeps its state between calls, so chunks must come in line order and from one
// direction. A probe split as 02 2A and 34 36 03 99 reads "partial frame", then "probe" when
// name_probe_ is set.
std::string TraceAnnotator::annotate(std::span<const unsigned char> chunk) {
    std::string out;
    bool outside = false;  // the last meaning added is "bytes outside a frame"
    for (unsigned char b : chunk) {
        // Taken before feed(): None with the receiver idle both before and after means the byte
        // neither began nor continued a frame.
        const bool was_idle = receiver_.idle();
        const FrameReceiver::Event e = receiver_.feed(b);
        std::string meaning;
        switch (e) {
            case FrameReceiver::Event::None:
                if (was_idle && receiver_.idle()) {
                    // A run of stray bytes gets one entry, and the next event ends the run: two
                    // strays, ACK, one stray name the strays twice.
                    if (!outside) add(out, "bytes outside a frame");
                    outside = true;
                }
                continue;
            case FrameReceiver::Event::Ack: meaning = "ACK"; break;
            case FrameReceiver::Event::Nak: meaning = "NAK"; break;
            case FrameReceiver::Event::AckInFrame: meaning = "bad frame, ACK"; break;
            case FrameReceiver::Event::NakInFrame: meaning = "bad frame, NAK"; break;
            case FrameReceiver::Event::Overlong: meaning = "bad frame"; break;
            case FrameReceiver::Event::Frame: {
                const auto frame = receiver_.frame();
                if (name_probe_ && std::ranges::equal(frame, kProbe)) {
                    meaning = "probe";
                    break;
                }
                // Decoding works on a copy, and the payload is then read back from buf. The frame
                // must fit LINK_BUFFER_SIZE, as the copy does not check.
                std::array<unsigned char, LINK_BUFFER_SIZE> buf;
                std::ranges::copy(frame, buf.begin());
                const ErrnoScope errno_scope;
                const int n = decode_frame(buf.data(), static_cast<int>(frame.size()));
                meaning = n > 0 ? "frame[" + trace_hex({buf.data(), static_cast<size_t>(n)}) + "]"
                                : "bad frame";
                break;
            }
        }
        add(out, meaning);
        outside = false;
    }
    if (!receiver_.idle()) add(out, "partial frame");
    return out;
}

}  // namespace kovra
