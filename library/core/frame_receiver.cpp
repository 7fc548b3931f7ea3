#include "frame_receiver.h"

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
            store(byte);
            if (byte == KOVRA_ETX) state_ = State::AwaitingChecksum;
            return Event::None;

        case State::AwaitingChecksum:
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

}  // namespace kovra
