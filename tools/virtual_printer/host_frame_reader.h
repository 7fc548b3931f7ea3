/* SPDX-License-Identifier: MIT */
// Splits the bytes from the host into frames and answers with the same rules
// as the library's receiver: STX starts a frame, ETX and one more byte end
// it, ACK or NAK inside a frame drop it, and between frames only ACK and NAK
// mean something. Pure: bytes in, items out.
#pragma once

#include <optional>

#include "options.h"

namespace kovra::vp {

class HostFrameReader {
public:
    enum class Kind {
        frame,    // raw: STX through checksum byte
        ack,      // between frames
        nak,      // between frames
        dropped,  // ACK or NAK inside a frame; raw: the part collected
    };
    struct Item {
        Kind kind;
        Bytes raw;
        // The frame had more than LINK_BUFFER_SIZE bytes; raw holds the first
        // LINK_BUFFER_SIZE of them.
        bool overflow = false;
    };

    std::optional<Item> feed(unsigned char byte);
    void reset();
    bool in_frame() const { return state_ != State::idle; }

private:
    enum class State { idle, in_frame, awaiting_checksum };
    void store(unsigned char byte);

    State state_ = State::idle;
    Bytes buf_;
    bool overflow_ = false;
};

}  // namespace kovra::vp
