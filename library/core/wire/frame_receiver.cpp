// SPDX-License-Identifier: MIT
#include "wire/frame_receiver.h"

#include <algorithm>

namespace kovra {

void FrameReceiver::store(unsigned char byte) noexcept {
    // Past the buffer the frame is only followed to its end, then dropped.
    if (index_ < buf_.size())
        buf_[index_++] = byte;
    else
        overflow_ = true;
}

FrameReceiver::Event FrameReceiver::feed(unsigned char byte) noexcept {
    switch (state_) {
        case State::Idle:
            if (byte == KOVRA_ACK) return Event::Ack;
            if (byte == KOVRA_NAK) return Event::Nak;
            if (byte == KOVRA_STX) {
                buf_[0] = byte;
                index_ = 1;
                overflow_ = false;
                state_ = State::InFrame;
            }
            return Event::None;

        case State::InFrame:
            // Raw ACK and NAK never stand inside a well-formed frame (they are
            // escaped), so such a byte is the printer answering our frame.
            if (byte == KOVRA_ACK || byte == KOVRA_NAK) {
                state_ = State::Idle;
                index_ = 0;
                return byte == KOVRA_ACK ? Event::AckInFrame : Event::NakInFrame;
            }
            // A further STX is stored like other bytes and does not restart the frame.
            store(byte);
            if (byte == KOVRA_ETX) state_ = State::AwaitingChecksum;
            return Event::None;

        case State::AwaitingChecksum:
            // Taken whatever its value, so a checksum of 0x06 is not read as ACK; 02 03 05 ends
            // here with index_ 3.
            store(byte);
            state_ = State::Idle;
            if (overflow_) {
                index_ = 0;
                return Event::Overlong;
            }
            return Event::Frame;
    }
    return Event::None;
}

std::size_t FrameReceiver::extend(std::span<const unsigned char> bytes) noexcept {
    if (state_ != State::InFrame) return 0;
    const auto end = std::find_if(bytes.begin(), bytes.end(), [](unsigned char b) {
        return b == KOVRA_ETX || b == KOVRA_ACK || b == KOVRA_NAK;
    });
    const auto taken = static_cast<std::size_t>(end - bytes.begin());
    // index_ never passes buf_.size(), so this cannot wrap: at index_ 1190, a run of 15 keeps 10.
    const std::size_t kept = std::min(taken, buf_.size() - index_);
    std::copy_n(bytes.begin(), kept, buf_.begin() + static_cast<std::ptrdiff_t>(index_));
    index_ += kept;
    if (kept < taken) overflow_ = true;
    // Counts dropped bytes too, so the caller can skip them.
    return taken;
}

}  // namespace kovra
