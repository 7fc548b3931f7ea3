/* SPDX-License-Identifier: MIT */
// What a chunk of bytes on the line means, for the wire trace. Frames run
// across chunks, so one annotator follows one direction of the line with
// the receiver's own state machine.
#pragma once

#include <span>
#include <string>

#include "wire/frame_receiver.h"

namespace kovra {

class TraceAnnotator {
public:
    // name_probe: a whole detection probe frame reads "probe" rather than
    // frame[2A 34 36] (the host's side of the line).
    explicit TraceAnnotator(bool name_probe) noexcept : name_probe_(name_probe) {}

    // The meanings of the chunk in order, separated by ", ": ACK, NAK,
    // frame[PAYLOAD], probe, bad frame, partial frame (one that goes on in
    // the next chunk), bytes outside a frame.
    std::string annotate(std::span<const unsigned char> chunk);

private:
    FrameReceiver receiver_;
    bool name_probe_;
};

}  // namespace kovra
