// SPDX-License-Identifier: MIT
// The failure record itself: a successful call leaves errno and the reason
// as they were, the reason belongs to the calling thread, and the version
// text matches the header.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kovra.h"
#include "line_bytes.h"
#include "printer_engine.h"
#include "private_ports.h"
#include "pty.h"
#include "work_dir.h"

namespace kovra::test {
namespace {

using namespace std::chrono_literals;

// No library call sets this one.
constexpr int kSentinel = 4242;

// A failure on the calling thread; returns its reason.
std::string fail_once() {
    // Index 9 is outside ports 0 to 5, so this fails without any device or file. EXPECT is used
    // because a function that returns a value cannot use ASSERT.
    EXPECT_EQ(KOVRA_AbrirUART(9, 0), -1);
    // Copied, so that later checks compare with the text as it was at this moment.
    const std::string reason = KOVRA_UltimoErro();
    EXPECT_FALSE(reason.empty());
    return reason;
}

// One library call: its name for the failure trace, and a function that returns true when the call
// reported success.
struct Step {
    const char* call;
    std::function<bool()> succeeds;
};

// Runs each step with errno at the sentinel; after each, errno and the
// reason must be what they were.
void expect_record_kept(const std::vector<Step>& steps, const std::string& reason) {
    for (const auto& step : steps) {
        SCOPED_TRACE(step.call);
        errno = kSentinel;
        const bool ok = step.succeeds();
        // Saved at once, because the checks below may change errno themselves.
        const int error = errno;
        // Stops at the first step that fails, since later steps build on earlier ones. It leaves
        // only this helper, so the caller can still clean up.
        ASSERT_TRUE(ok) << KOVRA_UltimoErro();
        EXPECT_EQ(error, kSentinel);
        EXPECT_EQ(KOVRA_UltimoErro(), reason);
    }
}

TEST(ErrorRecord, SuccessfulCallsLeaveErrnoAndReason) {
    WorkDir dir;
    vp::Options options;
    options.reply = vp::ReplyMode::echo;
    vp::VirtualPrinter printer(options);
    printer.start();
    dir.write_ports_ini(printer.slave_path());
    const std::string device = printer.slave_path();
    // Made before the steps, so that there is a non-empty reason for them to preserve.
    const std::string reason = fail_once();

    std::array<unsigned char, LINK_BUFFER_SIZE> reply{};
    // The steps share these by reference: the open step sets fd for the send step, and the frame
    // and its length pass from format_command to unformat_command.
    int fd = -1;
    std::unique_ptr<unsigned char, decltype(&std::free)> frame(nullptr, &std::free);
    int frame_length = 0;
    const unsigned char bytes[] = {0x01, 0x02, 0x41};
    // The order matters. The settings are written before they are read, an instance must be open
    // to send or fetch, and it must be destroyed before the next set-up, which would otherwise
    // fail with EALREADY. The direct open comes once no instance holds the port.
    expect_record_kept(
        {
            {"write_config", [] { return write_config(4, 0) == 1; }},
            {"read_config_file",
             [] {
                 char port[10], speed[10];
                 return read_config_file(port, speed) == 1;
             }},
            {"int_read", [] { return int_read() == 1; }},
            {"KOVRA_ConfigurarInterface", [] { return KOVRA_ConfigurarInterface(nullptr) == 1; }},
            {"KOVRA_EnviarComando", [] { return KOVRA_EnviarComando("STATUS") == 1; }},
            {"KOVRA_ObterRetorno",
             [&] { return KOVRA_ObterRetorno(reply.data(), reply.size(), 5) > 0; }},
            {"KOVRA_EnviarDados", [&] { return KOVRA_EnviarDados(bytes, sizeof bytes) == 1; }},
            {"KOVRA_DestruirInterface",
             [] {
                 KOVRA_DestruirInterface();
                 return main_data == nullptr;
             }},
            {"KOVRA_ConfigurarPorta",
             [&] { return KOVRA_ConfigurarPorta(device.c_str(), 9600, nullptr) == 1; }},
            {"KOVRA_DestruirInterface, again",
             [] {
                 KOVRA_DestruirInterface();
                 return main_data == nullptr;
             }},
            {"KOVRA_DestruirInterface, with no instance",
             [] {
                 // There is nothing left to destroy, so returning normally is the whole test.
                 KOVRA_DestruirInterface();
                 return true;
             }},
            {"KOVRA_AbrirUART", [&] { return (fd = KOVRA_AbrirUART(4, 0)) >= 0; }},
            {"KOVRA_EnviarByte", [&] { return KOVRA_EnviarByte('A', fd) == 1; }},
            {"format_command",
             [&] {
                 // The frame is owned by the pointer from here and released with free. The three
                 // payload bytes must come back as a length of 3 in the next step.
                 frame.reset(format_command(bytes, sizeof bytes, &frame_length));
                 return frame != nullptr;
             }},
            {"unformat_command", [&] { return unformat_command(frame.get(), frame_length) == 3; }},
            {"KOVRA_Versao", [] { return KOVRA_Versao() != nullptr; }},
        },
        reason);
    // fd is still -1 if a step before the open failed.
    if (fd >= 0) ::close(fd);
}

// Detection passes over ports that cannot be opened before it finds the
// printer; those are not failures of the call.
TEST(ErrorRecord, DetectionThatFindsThePrinterLeavesErrnoAndReason) {
    // Detection may try the fixed ports too, so it must not see the machine's real ones.
    KOVRA_REQUIRE_PRIVATE_PORTS();
    WorkDir dir;
    vp::VirtualPrinter printer(vp::Options{});
    printer.start();
    dir.write_ports_ini(printer.slave_path());
    const std::string reason = fail_once();
    expect_record_kept({{"KOVRA_DetectarECF", [] { return KOVRA_DetectarECF() == 1; }}}, reason);
}

TEST(ErrorRecord, ReasonBelongsToTheCallingThread) {
    const std::string mine = fail_once();
    const char* fresh = nullptr;
    std::string fresh_text, theirs;
    // The thread only collects texts; they are checked after join, when nothing else touches them.
    std::thread([&] {
        fresh = KOVRA_UltimoErro();
        // A std::string cannot be built from a null pointer, so null is kept for the check after
        // the join.
        if (fresh != nullptr) fresh_text = fresh;
        (void)KOVRA_AbrirUART(4, 7);
        theirs = KOVRA_UltimoErro();
    }).join();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh_text, "");
    EXPECT_NE(theirs.find("speed index 7"), std::string::npos) << theirs;
    // This thread still has its own reason about port index 9, not the other thread's speed index
    // 7.
    EXPECT_EQ(KOVRA_UltimoErro(), mine);
}

// A bad frame from the printer fails inside the library's own thread; the
// application's record does not change.
TEST(ErrorRecord, FailuresOnTheLibrarysThreadsStayThere) {
    Pty pty;
    ASSERT_EQ(KOVRA_ConfigurarPorta(pty.slave_path().c_str(), 9600, nullptr), 1) << KOVRA_UltimoErro();
    // Recorded after the set-up, so the reason is in place before the library's thread meets the
    // bad frame.
    const std::string reason = fail_once();
    Bytes bad = frame_of({'A'});
    // Flipping all eight bits guarantees that the last byte of the frame is wrong, whatever it
    // was.
    bad.back() ^= 0xFF;
    pty.write_master(bad);
    // Waiting for the NAK proves that the frame has been rejected; comparing the reason sooner
    // could pass before the failure happened.
    EXPECT_EQ(pty.read_master(1, 5s), (Bytes{KOVRA_NAK}));
    EXPECT_EQ(KOVRA_UltimoErro(), reason);
    KOVRA_DestruirInterface();
}

TEST(ErrorRecord, VersionMatchesTheHeader) {
    const std::string expected = std::to_string(KOVRA_VERSION_MAJOR) + "." +
                                 std::to_string(KOVRA_VERSION_MINOR) + "." +
                                 std::to_string(KOVRA_VERSION_PATCH);
    // Checked first, because comparing a null pointer with a string is undefined.
    ASSERT_NE(KOVRA_Versao(), nullptr);
    EXPECT_EQ(KOVRA_Versao(), expected);
}

}  // namespace
}  // namespace kovra::test
