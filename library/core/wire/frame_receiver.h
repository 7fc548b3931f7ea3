/* SPDX-License-Identifier: MIT */
// The receiver's byte-stream state machine, free of I/O: bytes in, events
// out. Idle between frames (ACK and NAK there are the printer's answers),
// in a frame from its STX, then one checksum byte after its ETX.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "kovra.h"

namespace kovra {

class FrameReceiver {
public:
    enum class Event {
        None,       // byte taken, nothing to report
        Ack,        // ACK between frames
        Nak,        // NAK between frames
        Frame,      // a whole frame, STX through checksum byte: see frame()
        AckInFrame, // ACK inside a frame: the frame is dropped, the ACK stands
        NakInFrame, // NAK inside a frame: the frame is dropped, the NAK stands
        Overlong,   // a frame longer than LINK_BUFFER_SIZE ended: dropped whole
    };

    Event feed(unsigned char byte) noexcept;
    // Inside a frame: takes the leading bytes that only extend it (up to the
    // first ETX, ACK or NAK) in one go, as feed would one by one. Returns
    // how many it took; 0 outside a frame.
    std::size_t extend(std::span<const unsigned char> bytes) noexcept;

    // The frame completed by the last Event::Frame; valid until the next feed.
    std::span<const unsigned char> frame() const noexcept { return {buf_.data(), index_}; }

    bool idle() const noexcept { return state_ == State::Idle; }

private:
    enum class State : unsigned char { Idle, InFrame, AwaitingChecksum };

    void store(unsigned char byte) noexcept;

    std::array<unsigned char, LINK_BUFFER_SIZE> buf_{};
    std::size_t index_ = 0;
    bool overflow_ = false;
    State state_ = State::Idle;
};

}  // namespace kovra
