// SPDX-License-Identifier: MIT
// The receiver's state machine under arbitrary byte streams, beside a plain
// reference model of the three states: every event must agree, every frame
// passed on is one STX-to-checksum block that fits the buffer, and nothing is
// stored past the buffer (the receiver lives in an exact-size heap block).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "wire/frame_receiver.h"
#include "kovra.h"

namespace {

using Event = kovra::FrameReceiver::Event;

void check(bool ok) {
    if (!ok) std::abort();
}

// Unbounded, straight from the rules: idle, in frame, awaiting checksum.
class Reference {
public:
    Event feed(uint8_t b) {
        switch (state_) {
            case 0:
                if (b == KOVRA_ACK) return Event::Ack;
                if (b == KOVRA_NAK) return Event::Nak;
                if (b == KOVRA_STX) {
                    frame_.assign(1, b);
                    state_ = 1;
                }
                return Event::None;
            case 1:
                if (b == KOVRA_ACK || b == KOVRA_NAK) {
                    state_ = 0;
                    frame_.clear();
                    return b == KOVRA_ACK ? Event::AckInFrame : Event::NakInFrame;
                }
                frame_.push_back(b);
                if (b == KOVRA_ETX) state_ = 2;
                return Event::None;
            default:
                frame_.push_back(b);
                state_ = 0;
                return frame_.size() > LINK_BUFFER_SIZE ? Event::Overlong : Event::Frame;
        }
    }
    const std::vector<uint8_t>& frame() const { return frame_; }
    bool idle() const { return state_ == 0; }

private:
    int state_ = 0;
    std::vector<uint8_t> frame_;
};

void check_frame_shape(std::span<const unsigned char> f) {
    check(f.size() >= 3 && f.size() <= LINK_BUFFER_SIZE);
    check(f[0] == KOVRA_STX);
    check(f[f.size() - 2] == KOVRA_ETX);
    // Before its ETX a frame holds no raw ACK or NAK, and no ETX but that one.
    for (size_t i = 0; i + 2 < f.size(); ++i) {
        check(f[i] != KOVRA_ACK && f[i] != KOVRA_NAK);
        if (i > 0) check(f[i] != KOVRA_ETX);
    }
}

// Feeds the stream byte by byte, or (runs) taking each frame's body in runs
// through extend(), as the library's receiver does; the events are the same.
void check_stream(const uint8_t* data, size_t size, bool runs) {
    auto receiver = std::make_unique<kovra::FrameReceiver>();
    Reference reference;
    for (size_t i = 0; i < size;) {
        if (runs) {
            const size_t taken = receiver->extend({data + i, size - i});
            check(taken <= size - i);
            for (size_t k = 0; k < taken; ++k) check(reference.feed(data[i + k]) == Event::None);
            i += taken;
            if (i == size) break;
            if (taken > 0) check(!reference.idle());
        }
        const Event got = receiver->feed(data[i]);
        const Event want = reference.feed(data[i]);
        ++i;
        check(got == want);
        if (got == Event::Frame) {
            const auto f = receiver->frame();
            check_frame_shape(f);
            check(f.size() == reference.frame().size());
            check(std::equal(f.begin(), f.end(), reference.frame().begin()));
        }
        check(receiver->idle() == reference.idle());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_stream(data, size, false);
    check_stream(data, size, true);
    return 0;
}
