// SPDX-License-Identifier: MIT
// instance_cycler and port_detector as processes.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "child_program.h"
#include "line_bytes.h"
#include "private_ports.h"
#include "program_fixture.h"
#include "pty.h"

namespace {

using kovra::test::Capture;
using kovra::test::ChildProgram;
using kovra::test::one_reason_line;
using kovra::test::ProgramTest;
using kovra::test::Pty;
using kovra::test::run_captured;
using kovra::test::settings_text;
using kovra::vp::EventKind;
using namespace std::chrono_literals;

// Runs instance_cycler and port_detector in a scratch directory and compares their output, exit
// status and settings file with exact expected texts. The cycler tests vary which of KOVRA.ini and
// ports.ini exist. The detector tests bind an emulated printer to a fixed port of the private
// /dev, or leave the ports absent, and run the scan. Where progress is wanted, standard error goes
// to a pseudo-terminal while standard output stays in a capture, so the two can be checked apart.
std::string cycler_text(int created) {
    return "Criando instancia da interface retornou: " + std::to_string(created) +
           "\nDestruindo Interface:\nInterface destruida\n";
}

// The closing line about KOVRA.ini belongs to both outcomes; just the number differs, 1 for a
// printer found and 0 for none.
std::string detector_text(int found) {
    return "Detectando interface - isto pode levar alguns segundos...\n"
           "Retorno do Detectar Interface: " +
           std::to_string(found) +
           "\nEm caso de sucesso, será criado ou atualizado o arquivo KOVRA.ini\n";
}

TEST_F(ProgramTest, CyclerOpensAndEndsTheInstance) {
    Pty line;
    use_comx(line.slave_path());
    const auto r = run_captured("instance_cycler", {"ignored"}, wd_.path());
    EXPECT_EQ(r.out, cycler_text(1));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// A failed set-up: the same three lines, and the reason on standard error.
TEST_F(ProgramTest, CyclerWithoutSettingsFile) {
    const auto r = run_captured("instance_cycler", {}, wd_.path());
    EXPECT_EQ(r.out, cycler_text(0));
    EXPECT_TRUE(one_reason_line(r.err, "instance_cycler", "KOVRA.ini")) << r.err;
    // A failed set-up still exits with 0, so the failure shows in the printed 0 and on standard
    // error, not in the status.
    EXPECT_EQ(r.status, 0);
}

TEST_F(ProgramTest, CyclerWithSettingsButNoPortsFile) {
    // COMX is named here, but there is no ports.ini to say which device it is. The reason must
    // therefore name ports.ini, not KOVRA.ini as in the test before.
    wd_.write_settings("COMX", "9600");
    const auto r = run_captured("instance_cycler", {}, wd_.path());
    EXPECT_EQ(r.out, cycler_text(0));
    EXPECT_TRUE(one_reason_line(r.err, "instance_cycler", "ports.ini")) << r.err;
    EXPECT_EQ(r.status, 0);
}

// port_detector scans the fixed ports: only inside the private /dev.

TEST_F(ProgramTest, DetectorFindsThePrinter) {
    KOVRA_REQUIRE_PRIVATE_PORTS();
    auto& printer = start_printer({});
    ASSERT_TRUE(kovra::test::bind_fixed_port(2, printer.slave_path()));
    const auto r = run_captured("port_detector", {}, wd_.path());
    // Unbound before the first ASSERT on the results, which could leave the test early with the
    // port still in place.
    kovra::test::unbind_fixed_port(2);
    EXPECT_EQ(r.out, detector_text(1));
    // Standard error is no terminal: no progress, and nothing failed.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::string settings;
    ASSERT_TRUE(wd_.read_file("KOVRA.ini", settings));
    // Fixed port 2 is /dev/ttyS2, which the program calls COM3; 9600 is the first speed it tries
    // on a port.
    EXPECT_EQ(settings, settings_text("COM3", "9600"));
    // One frame in all: the scan ends with the first pair that answers and does not go on to
    // 19200.
    EXPECT_EQ(printer.count(EventKind::frame_received), 1u);
}

TEST_F(ProgramTest, DetectorWithoutPrinter) {
    KOVRA_REQUIRE_PRIVATE_PORTS();
    const auto r = run_captured("port_detector", {}, wd_.path());
    EXPECT_EQ(r.out, detector_text(0));
    EXPECT_TRUE(one_reason_line(r.err, "port_detector")) << r.err;
    EXPECT_EQ(r.status, 0);
    std::string settings;
    // A scan without a result must not leave a settings file behind.
    EXPECT_FALSE(wd_.read_file("KOVRA.ini", settings));
}

// On a terminal, port_detector shows each port and speed before it is
// probed, with the longest the scan may still take: 15 s for every pair
// left, this one included.
TEST_F(ProgramTest, DetectorShowsProgressOnATerminal) {
    KOVRA_REQUIRE_PRIVATE_PORTS();
    auto& printer = start_printer({});
    ASSERT_TRUE(kovra::test::bind_fixed_port(2, printer.slave_path()));
    const Pty terminal;
    const Capture out;
    int status = -1;
    {
        // Standard error alone is the terminal, which is enough to switch the progress lines on.
        ChildProgram detector("port_detector", {}, wd_.path(), out.fd(), terminal.slave());
        status = detector.wait(20s);
    }
    kovra::test::unbind_fixed_port(2);
    EXPECT_EQ(out.text(), detector_text(1));
    EXPECT_EQ(status, 0);
    const auto shown = terminal.drain_master(200ms);
    // The time left is 15 s times the pairs left. The scan starts with 30 pairs, 450 s or 7 min 30
    // s. COM3 at 9600 is the eleventh pair, so 20 are left: 300 s, shown as "5 min" without a
    // seconds part. The printer answers there, so the text ends with that line.
    EXPECT_EQ(std::string(shown.begin(), shown.end()),
              "port_detector: trying COM1 at 9600 baud (at most 7 min 30 s left)\n"
              "port_detector: trying COM1 at 19200 baud (at most 7 min 15 s left)\n"
              "port_detector: trying COM1 at 38400 baud (at most 7 min left)\n"
              "port_detector: trying COM1 at 57600 baud (at most 6 min 45 s left)\n"
              "port_detector: trying COM1 at 115200 baud (at most 6 min 30 s left)\n"
              "port_detector: trying COM2 at 9600 baud (at most 6 min 15 s left)\n"
              "port_detector: trying COM2 at 19200 baud (at most 6 min left)\n"
              "port_detector: trying COM2 at 38400 baud (at most 5 min 45 s left)\n"
              "port_detector: trying COM2 at 57600 baud (at most 5 min 30 s left)\n"
              "port_detector: trying COM2 at 115200 baud (at most 5 min 15 s left)\n"
              "port_detector: trying COM3 at 9600 baud (at most 5 min left)\n");
}

// Every pair tried, the last with its own 15 s; then why nothing was found.
TEST_F(ProgramTest, DetectorShowsEveryPairAndTheReasonOnATerminal) {
    KOVRA_REQUIRE_PRIVATE_PORTS();
    const Pty terminal;
    const Capture out;
    {
        ChildProgram detector("port_detector", {}, wd_.path(), out.fd(), terminal.slave());
        // The times shown are upper bounds; ports that are absent must fail fast enough for the
        // whole scan to fit into 20 s.
        EXPECT_EQ(detector.wait(20s), 0);
    }
    EXPECT_EQ(out.text(), detector_text(0));
    const auto bytes = terminal.drain_master(200ms);
    const std::string shown(bytes.begin(), bytes.end());
    const std::string last = "port_detector: trying COMY at 115200 baud (at most 15 s left)\n";
    const auto at = shown.find(last);
    ASSERT_NE(at, std::string::npos) << shown;
    // Everything after the last progress line has to be the reason, so a further progress line
    // would fail here too.
    EXPECT_TRUE(one_reason_line(shown.substr(at + last.size()), "port_detector")) << shown;
    // COMX and COMY are the last two ports: 2 ports at 5 speeds are 10 pairs, and 10 times 15 s is
    // 2 min 30 s.
    EXPECT_NE(shown.find("port_detector: trying COMX at 9600 baud (at most 2 min 30 s left)\n"),
              std::string::npos)
        << shown;
}

}  // namespace
