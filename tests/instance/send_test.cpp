// SPDX-License-Identifier: MIT
#include <cstring>

#include "instance_fixture.h"
#include "scripted_printer.h"

namespace kovra::test {
namespace {

using clock_type = std::chrono::steady_clock;

const Bytes kPayload{0x41, 0x02, 0x1B, 0x10, 0x42};
// STX, 0x1B and 0x10 in the payload each become 0x10 followed by the byte plus 0x80, so 0x1B goes
// out as 0x10 0x9B. The last byte is the sum of all bytes before it, STX and ETX included, modulo
// 256: 0x265 gives 0x65.
const Bytes kFrame{0x02, 0x41, 0x10, 0x82, 0x10, 0x9B, 0x10, 0x90, 0x42, 0x03, 0x65};

int send_payload() { return KOVRA_EnviarDados(kPayload.data(), static_cast<int>(kPayload.size())); }

struct SendCase {
    const char* what;
    std::vector<Answer> script;
    int result;
    // A NAK brings another transmission, up to three in all; silence brings none, so "nak then
    // silence" stops at two.
    size_t transmissions;
    bool times_out;  // ends by the 4-5 s deadline
};

class SendTest : public InstanceTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendTest, AnswersDecideResultAndRetransmissions) {
    const SendCase& c = GetParam();
    open_instance();
    ScriptedPrinter printer(pty.master(), in_turn(c.script));
    const auto start = clock_type::now();
    EXPECT_EQ(send_payload(), c.result);
    const auto took = clock_type::now() - start;
    std::this_thread::sleep_for(100ms);  // a fourth transmission would show by now
    const auto frames = printer.frames();
    EXPECT_EQ(frames.size(), c.transmissions);
    // A retransmission must repeat the frame byte for byte.
    for (const auto& f : frames) EXPECT_EQ(f, kFrame);
    if (c.times_out) {
        EXPECT_GE(took, 4s);
        EXPECT_LE(took, 5500ms);
    } else {
        EXPECT_LT(took, 2s);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Script, SendTest,
    ::testing::Values(SendCase{"ack", {Answer::Ack}, 1, 1, false},
                      SendCase{"nak then ack", {Answer::Nak, Answer::Ack}, 1, 2, false},
                      SendCase{"three naks", {Answer::Nak, Answer::Nak, Answer::Nak}, 0, 3, false},
                      SendCase{"silence", {Answer::Silent}, 0, 1, true},
                      SendCase{"nak then silence", {Answer::Nak, Answer::Silent}, 0, 2, true}),
    [](const auto& param_info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "nak then
        // ack" becomes "nak_then_ack".
        std::string name = param_info.param.what;
        for (char& ch : name)
            if (ch == ' ') ch = '_';
        return name;
    });

TEST_F(InstanceTest, StaleAckBeforeTheCallDoesNotCount) {
    open_instance();
    pty.write_master({KOVRA_ACK});
    // The ACK has to be recorded before the send starts; arriving during the call, it would count
    // as a real answer.
    for (int i = 0; i < 1000 && __atomic_load_n(&ackNakFlag, __ATOMIC_ACQUIRE) != KOVRA_ACK; ++i)
        std::this_thread::sleep_for(1ms);
    ScriptedPrinter printer(pty.master(), always(Answer::Silent));
    EXPECT_EQ(send_payload(), 0);
    // Silence is not a NAK, so the frame went out once.
    EXPECT_EQ(printer.frames().size(), 1u);
}

TEST_F(InstanceTest, CommandAndDataPutTheSameFrameOnTheWire) {
    open_instance();
    ScriptedPrinter printer(pty.master(), in_turn({Answer::Ack, Answer::Ack, Answer::Ack, Answer::Ack}));
    EXPECT_EQ(KOVRA_EnviarComando("*46"), 1);
    const unsigned char probe[] = {0x2A, 0x34, 0x36};
    EXPECT_EQ(KOVRA_EnviarDados(probe, 3), 1);
    EXPECT_EQ(KOVRA_EnviarComando(""), 1);
    EXPECT_EQ(KOVRA_EnviarDados(probe, 0), 1);
    const Bytes probe_frame{0x02, 0x2A, 0x34, 0x36, 0x03, 0x99};
    // An empty payload is still sent as a frame: STX, ETX and their sum, 0x02 + 0x03 = 0x05.
    const Bytes empty_frame{0x02, 0x03, 0x05};
    EXPECT_EQ(printer.frames(), (std::vector<Bytes>{probe_frame, probe_frame, empty_frame, empty_frame}));
}

TEST_F(InstanceTest, PayloadTooLongForAFrameWritesNothing) {
    open_instance();
    // Every 0x02 takes two bytes once escaped: 599 * 2 plus STX, ETX and checksum is 1201, one
    // more than LINK_BUFFER_SIZE. The text below reaches the same length with 1198 unescaped
    // bytes, so the limit applies to the encoded frame and not to the payload.
    const Bytes escaped(599, 0x02);  // 1201-byte frame
    EXPECT_EQ(KOVRA_EnviarDados(escaped.data(), static_cast<int>(escaped.size())), 0);
    const std::string text(1198, 'A');
    EXPECT_EQ(KOVRA_EnviarComando(text.c_str()), 0);
    EXPECT_EQ(line_output(1, 200ms), Bytes{});
}

TEST_F(InstanceTest, SendWithoutInstanceFailsAtOnce) {
    const auto start = clock_type::now();
    EXPECT_EQ(send_payload(), 0);
    EXPECT_EQ(KOVRA_EnviarComando("A"), 0);
    // The bound is far below the answer deadline of 4 s, so a send that waited for an answer would
    // fail here.
    EXPECT_LT(clock_type::now() - start, 100ms);
}

// The printer's ACK may come while it is already sending a reply frame: the
// ACK still answers the send.
TEST_F(InstanceTest, AckArrivingInsideAReplyFrameCompletesTheSend) {
    open_instance();
    std::thread printer([this] {
        const Bytes got = pty.read_master(kFrame.size(), 2s);
        // STX and 0x41 open a reply frame that never ends, so the ACK reaches the receiver in
        // mid-frame. It is written only after the whole command frame was read, which keeps it
        // from being taken for a stale answer.
        if (got == kFrame) pty.write_master({0x02, 0x41, KOVRA_ACK});
    });
    EXPECT_EQ(send_payload(), 1);
    printer.join();
}

}  // namespace
}  // namespace kovra::test
