// SPDX-License-Identifier: MIT
// message_sender and reply_listener as processes against an emulated printer.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_program.h"
#include "kovra.h"
#include "line_bytes.h"
#include "program_fixture.h"
#include "pty.h"

namespace {

using kovra::test::byte_list;
using kovra::test::Capture;
using kovra::test::ChildProgram;
using kovra::test::one_reason_line;
using kovra::test::run_captured;
using kovra::test::frame_of;
using kovra::test::write_all;
using kovra::test::Bytes;
using kovra::test::ProgramTest;
using kovra::test::Pty;
using kovra::test::reply_block;
using kovra::test::still_running;
using kovra::vp::EventKind;
using kovra::vp::Options;
using kovra::vp::ReplyMode;
using namespace std::chrono_literals;

// Runs message_sender and reply_listener against an emulated printer, or against a bare pty where
// the test itself plays the printer, and compares all they print with texts built from the helpers
// here. The sender tests follow one message from the command line to the frame on the line, the
// answer to it and the reply block printed afterwards. The listener tests write reply frames on
// the line unasked. Both programs keep running in their reply loop after a good start, so the
// tests read until the expected text is there and then stop them; they end by themselves on wrong
// arguments or a failed set-up.
const std::string kCreated = "Retorno do Criar Instância: 1\n";
const std::string kNotCreated = "Retorno do Criar Instância: 0\nFalha na criação da instância\n";
const std::string kListenerTitle = "Teste de Criação de Instância  e recepcao de dados\n";

// What message_sender prints up to its reply loop.
std::string sender_head(const Bytes& text, int sent) {
    // The echo lists the bytes as signed numbers, and the byte count is that of the payload
    // without its frame. "AB" gives "65 66 " and "Enviados 2 bytes", whether `sent` is 1 or 0.
    return kCreated + "Dados serão enviados (apos encapsulados): " + byte_list(text, true) +
           "\nEnviados " + std::to_string(text.size()) + " bytes\nRetorno do Enviar Dados: " +
           std::to_string(sent) + "\nAguardando recepcao de dados\n";
}

// The conversion to unsigned char keeps bytes above 0x7F intact: "\xE9" becomes 233 even where
// char is signed.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

Options replying(ReplyMode mode, Bytes payload = {}) {
    Options o;
    o.reply = mode;
    o.reply_payload = std::move(payload);
    return o;
}

// ---- message_sender -------------------------------------------------------------

TEST_F(ProgramTest, SenderUsageOnWrongArgumentCount) {
    // The usage text names the program by the full path it was started with, not by its bare name.
    const std::string usage = "Parametros Incorretos\nSintaxe: " +
                              kovra::test::program_path("message_sender") +
                              "  \"String a ser transmitida\" \n";
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
        const auto r = run("message_sender", args);
        EXPECT_EQ(r.out, usage) << args.size() << " arguments";
        // An exit value of -1 reaches the parent as 255, because just the low eight bits are
        // passed on.
        EXPECT_EQ(r.status, 255);
    }
}

TEST_F(ProgramTest, SenderWithoutSettingsFileEnds) {
    const auto r = run_captured("message_sender", {"AB"}, wd_.path());
    EXPECT_EQ(r.out, kNotCreated);
    EXPECT_TRUE(one_reason_line(r.err, "message_sender", "KOVRA.ini")) << r.err;
    EXPECT_EQ(r.status, 255);
}

// One exchange: `printer` sets how the emulated printer replies, and `reply` is the payload the
// sender must then show. The two have to agree; for the echo row that means `reply` repeats the
// bytes of `argument`.
struct ExchangeRow {
    const char* name;
    std::string argument;
    Options printer;
    Bytes reply;
};

// GoogleTest finds this overload by its name and prints the row's name in messages, in place of a
// dump of the struct's bytes.
void PrintTo(const ExchangeRow& row, std::ostream* os) { *os << row.name; }

class SenderExchange : public ProgramTest, public testing::WithParamInterface<ExchangeRow> {};

TEST_P(SenderExchange, EchoSendAndReply) {
    const auto& row = GetParam();
    auto& printer = start_printer(row.printer);
    auto sender = start("message_sender", {row.argument});
    const std::string expected = sender_head(bytes_of(row.argument), 1) +
                                 reply_block(static_cast<int>(row.reply.size()), row.reply);
    EXPECT_EQ(sender.read_until(expected, 10s), expected);
    const auto heard = printer.events(EventKind::frame_received);
    // Exactly one frame, so a message that was acknowledged is not sent again.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].payload, bytes_of(row.argument));
}

// Gives 1, 2, 3 and so on up to n, so a lost or swapped byte shows in the comparison. The values
// stay distinct up to n = 255, after which the cast wraps to 0.
Bytes counting(size_t n) {
    Bytes b;
    for (size_t i = 1; i <= n; ++i) b.push_back(static_cast<unsigned char>(i));
    return b;
}

// The same byte shows signed in the echo and unsigned in the reply.
INSTANTIATE_TEST_SUITE_P(
    Replies, SenderExchange,
    testing::Values(
        ExchangeRow{"AB_gets_2A3436", "AB", replying(ReplyMode::fixed, {0x2A, 0x34, 0x36}), {0x2A, 0x34, 0x36}},
        ExchangeRow{"accented_echo", "\xC3\xA9 \xE9", replying(ReplyMode::echo), {0xC3, 0xA9, 0x20, 0xE9}},
        ExchangeRow{"hundred_bytes", "x", replying(ReplyMode::fixed, counting(100)), counting(100)}),
    [](const testing::TestParamInfo<ExchangeRow>& row) { return std::string(row.param.name); });

// After "--" a payload that looks like an option is sent as it is.
TEST_F(ProgramTest, SenderSendsADashPayloadAfterDoubleDash) {
    auto& printer = start_printer({});
    auto sender = start("message_sender", {"--", "--help"});
    // The "--" is neither sent nor counted: six bytes go out. Two ordinary arguments such as "a"
    // and "b" would have ended in the usage text.
    const std::string expected = sender_head(bytes_of("--help"), 1);
    EXPECT_EQ(sender.read_until(expected, 10s), expected);
    const auto heard = printer.events(EventKind::frame_received);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].payload, bytes_of("--help"));
}

TEST_F(ProgramTest, SenderEmptyStringSendsTheEmptyFrame) {
    // The emulated printer refuses a frame without payload, three times.
    auto& printer = start_printer({});
    auto sender = start("message_sender", {""});
    // No payload means an empty byte list and "Enviados 0 bytes"; the final 0 is the result of the
    // refused send.
    const std::string expected = sender_head({}, 0);
    EXPECT_EQ(sender.read_until(expected, 10s), expected);
    const auto bad = printer.events(EventKind::bad_frame);
    ASSERT_FALSE(bad.empty());
    EXPECT_EQ(bad[0].raw, (Bytes{0x02, 0x03, 0x05}));
}

TEST_F(ProgramTest, SenderWaitsOnAfterAFailedSend) {
    Options silent;
    silent.answer = kovra::vp::AnswerMode::silent;
    auto& printer = start_printer(silent);
    auto sender = start("message_sender", {"AB"});
    const std::string expected = sender_head(bytes_of("AB"), 0);
    // One transmission, then the 4-5 s wait for an answer runs out.
    EXPECT_EQ(sender.read_until(expected, 10s), expected);
    // Silence does not lead to a repeat, unlike a refusal: the frame was sent once.
    EXPECT_EQ(printer.count(EventKind::frame_received), 1u);
    // Long enough for the reply loop to go round at least once, which must neither end the sender
    // nor print anything more.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(still_running(sender.pid()));
    EXPECT_EQ(sender.stop(), expected);
}

// Three NAKs: the send fails, the reason goes to standard error, and the
// sender waits for replies all the same.
TEST_F(ProgramTest, SenderSaysWhyTheSendFailed) {
    Options refusing;
    refusing.answer = kovra::vp::AnswerMode::nak;
    start_printer(refusing);
    // Started through ChildProgram, so that standard error has a capture of its own and can be
    // checked apart from the output.
    const Capture out, err;
    ChildProgram sender("message_sender", {"AB"}, wd_.path(), out.fd(), err.fd());
    const std::string expected = sender_head(bytes_of("AB"), 0);
    // A capture gives no sign when new text arrives, so its length is polled every 10 ms for at
    // most 10 s. The loop looks at the length alone; the comparison after it checks the content.
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         out.text().size() < expected.size() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(out.text(), expected);
    EXPECT_TRUE(one_reason_line(err.text(), "message_sender", "NAK")) << err.text();
    EXPECT_TRUE(sender.running());
}

TEST_F(ProgramTest, SenderShowsRepliesOfOneSecondTogether) {
    // A printer that answers with two replies back to back.
    Pty line;
    // A bare pty, because the test has to decide when the acknowledgement and the replies go out.
    use_comx(line.slave_path());
    auto sender = start("message_sender", {"AB"});
    const Bytes request = frame_of(bytes_of("AB"));
    // The whole request is taken off the line first, so that the later read finds just the
    // sender's acknowledgements.
    ASSERT_EQ(line.read_master(request.size(), 5s), request);
    line.write_master({KOVRA_ACK});
    const std::string head = sender_head(bytes_of("AB"), 1);
    ASSERT_EQ(sender.read_until(head, 5s), head);

    // Half-way into the loop's first second, so both land before it looks.
    std::this_thread::sleep_for(400ms);
    Bytes both = frame_of(bytes_of("abc"));
    const Bytes second = frame_of(bytes_of("12345"));
    both.insert(both.end(), second.begin(), second.end());
    // One write for both frames, so no pause between them lets the loop look after the first
    // alone.
    line.write_master(both);

    // The last announcement wins; the fetch takes both payloads.
    const std::string expected = head + reply_block(5, bytes_of("abc12345"));
    EXPECT_EQ(sender.read_until(expected, 5s), expected);
    // The replies share one printed block, yet each frame is acknowledged on the line by itself.
    EXPECT_EQ(line.read_master(2, 2s), (Bytes{KOVRA_ACK, KOVRA_ACK}));
}

// ---- reply_listener ---------------------------------------------------------------

TEST_F(ProgramTest, ListenerShowsEachReplyOnce) {
    auto& printer = start_printer({});
    auto listener = start("reply_listener");
    // `expected` grows with each step and always holds the output from the start, because
    // read_until is compared with the whole text so far.
    std::string expected = kListenerTitle + kCreated;
    ASSERT_EQ(listener.read_until(expected, 5s), expected);

    // Shown as "1 233 127 ": the reply list is unsigned, so 0xE9 is 233 and not -23.
    const Bytes first{0x01, 0xE9, 0x7F};
    write_all(printer.master_fd(), frame_of(first));
    expected += reply_block(3, first);
    ASSERT_EQ(listener.read_until(expected, 5s), expected);
    EXPECT_TRUE(printer.wait_for(EventKind::host_ack, 1, 2s));

    // Not before the loop has reset its flag after printing: an announcement
    // that comes in between is lost by design.
    std::this_thread::sleep_for(300ms);
    const Bytes second = bytes_of("OK");
    write_all(printer.master_fd(), frame_of(second));
    expected += reply_block(2, second);
    ASSERT_EQ(listener.read_until(expected, 5s), expected);
    // Announced once each: the next seconds print nothing.
    std::this_thread::sleep_for(1500ms);
    // stop() gives the complete output, so a reply printed twice would make it longer than
    // expected.
    EXPECT_EQ(listener.stop(), expected);
}

TEST_F(ProgramTest, ListenerWithoutInstanceEnds) {
    const auto r = run_captured("reply_listener", {"ignored"}, wd_.path());
    // The title is printed before the instance is created, so it is there even when creation
    // fails.
    EXPECT_EQ(r.out, kListenerTitle + kNotCreated);
    EXPECT_TRUE(one_reason_line(r.err, "reply_listener", "KOVRA.ini")) << r.err;
    EXPECT_EQ(r.status, 255);
}

}  // namespace
