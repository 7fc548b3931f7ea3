// SPDX-License-Identifier: MIT
#include "host_frame_reader.h"

#include <utility>

#include "kovra.h"

namespace kovra::vp {

// Cuts a byte stream into items with a three-state machine that feed() advances by one byte per
// call. Frame bytes gather in buf_ and move out with the finished item. reset() must follow each
// such move, because a moved-from buffer has unspecified contents.
void HostFrameReader::reset() {
    state_ = State::idle;
    buf_.clear();
    overflow_ = false;
}

void HostFrameReader::store(unsigned char byte) {
    if (buf_.size() < LINK_BUFFER_SIZE) buf_.push_back(byte);
    else overflow_ = true;
}

std::optional<HostFrameReader::Item> HostFrameReader::feed(unsigned char byte) {
    switch (state_) {
        case State::idle:
            if (byte == KOVRA_ACK) return Item{Kind::ack, {byte}};
            if (byte == KOVRA_NAK) return Item{Kind::nak, {byte}};
            if (byte == KOVRA_STX) {
                buf_.assign(1, byte);
                overflow_ = false;
                state_ = State::in_frame;
            }
            return std::nullopt;
        case State::in_frame:
            if (byte == KOVRA_ACK || byte == KOVRA_NAK) {
                Item dropped{Kind::dropped, std::move(buf_), overflow_};
                reset();
                return dropped;
            }
            store(byte);
            if (byte == KOVRA_ETX) state_ = State::awaiting_checksum;
            return std::nullopt;
        case State::awaiting_checksum: {
            // Whatever its value, this byte is the checksum: an ACK, NAK or ETX here neither drops
            // the frame nor prolongs it.
            store(byte);
            Item frame{Kind::frame, std::move(buf_), overflow_};
            reset();
            return frame;
        }
    }
    return std::nullopt;
}

}  // namespace kovra::vp
