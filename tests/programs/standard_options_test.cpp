// SPDX-License-Identifier: MIT
// --help and --version of every program, which open no port and no file,
// and port_detector's --list and --fast.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alias_file_update.h"
#include "child_program.h"
#include "kovra.h"
#include "private_ports.h"
#include "program_fixture.h"

namespace {

using kovra::test::ProgramTest;
using kovra::test::run_captured;
using kovra::test::settings_text;
using kovra::vp::EventKind;
using namespace std::chrono_literals;

// Most tests run a program as a child process in the fixture's directory, then compare its output,
// error text and exit status with exact expectations and look at the files left behind. A table of
// programs feeds the two parameterised tests for --help and --version, while the port_detector
// tests use the fixture directly. The last group calls the alias functions inside the test
// process: with_first_line is checked on plain strings, and alias_line_for yields the line that
// write_alias_line then stores in ports.ini, so those two run in that order.
struct OptionRow {
    const char* program;
    // Compared as a prefix of the output. Where it ends in a newline, the usage line must stop
    // after the program's name.
    const char* help_starts;
};

const OptionRow kPrograms[] = {
    {"byte_sender", "Uso: byte_sender "},       {"message_sender", "Uso: message_sender "},
    {"reply_listener", "Uso: reply_listener\n"}, {"instance_cycler", "Uso: instance_cycler\n"},
    {"port_detector", "Uso: port_detector "},   {"virtual_printer", "Usage: virtual_printer "},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OptionRow. Without it a failure would print the row as raw bytes.
void PrintTo(const OptionRow& row, std::ostream* os) { *os << row.program; }

class StandardOptions : public ProgramTest, public testing::WithParamInterface<OptionRow> {
protected:
    // The printer behind COMX that a program opening its port would reach.
    void SetUp() override { (void)start_printer({}); }
    // Call it after the child has ended, because it looks at the printer's events and the
    // directory only once.
    void expect_nothing_touched() const {
        EXPECT_TRUE(printer_->events().empty()) << "the port was opened";
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(wd_.path()))
            files.push_back(e.path().filename().string());
        // directory_iterator gives no particular order. After sorting, the capital K comes before
        // the small p, as the list below expects.
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"KOVRA.ini", "ports.ini"}));
    }
};

TEST_P(StandardOptions, HelpShowsTheUsage) {
    // byte_sender's usage names a byte file: no such file is opened either.
    const auto r = run_captured(GetParam().program, {"--help"}, wd_.path());
    // With position 0, rfind tries only the start of the text, so 0 means "starts with" and any
    // other output gives npos.
    EXPECT_EQ(r.out.rfind(GetParam().help_starts, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("--version"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    expect_nothing_touched();
}

TEST_P(StandardOptions, VersionShowsTheLibrarysVersion) {
    const auto r = run_captured(GetParam().program, {"--version"}, wd_.path());
    // The version is asked of the library in the test process, so a new release needs no change
    // here.
    EXPECT_EQ(r.out, std::string(GetParam().program) + " (libkovra) " + KOVRA_Versao() + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    expect_nothing_touched();
}

// The program's name becomes the test's suffix, so each name in the table must be unique and free
// of spaces and hyphens.
INSTANTIATE_TEST_SUITE_P(EveryProgram, StandardOptions, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<OptionRow>& row) { return std::string(row.param.program); });

// ---- port_detector --list ----------------------------------------------------

TEST_F(ProgramTest, DetectorListsPortsOneTabSeparatedLineEach) {
    const auto r = run_captured("port_detector", {"--list"}, wd_.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::istringstream lines(r.out);
    // With no ports on the machine the output is empty and the loop checks nothing, which passes.
    for (std::string line; std::getline(lines, line);) {
        // Five tabs make six fields, and an empty field still counts.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 5) << line;
        EXPECT_EQ(line.rfind("/dev/", 0), 0u) << line;
    }
}

// ---- port_detector --fast ------------------------------------------------------

const std::string kFastHead = "Detectando interface - todas as portas em paralelo...\n";

TEST_F(ProgramTest, DetectorFastFindsThePrinterAndWritesTheSettings) {
    KOVRA_REQUIRE_PRIVATE_PORTS();
    kovra::vp::Options at_115200;
    at_115200.speed = 115200;
    auto& printer = start_printer(at_115200);
    // The port index counts from 0 and COM names from 1, so 3 is /dev/ttyS3 and is reported as
    // COM4.
    ASSERT_TRUE(kovra::test::bind_fixed_port(3, printer.slave_path()));
    // With both files gone, the KOVRA.ini read further down can only be one written by the run.
    std::filesystem::remove(wd_.path() + "/ports.ini");
    std::filesystem::remove(wd_.path() + "/KOVRA.ini");
    const auto r = run_captured("port_detector", {"--fast"}, wd_.path());
    // Released before the checks, since a failing ASSERT returns from the test at once and would
    // leave the port bound.
    kovra::test::unbind_fixed_port(3);
    EXPECT_EQ(r.out, kFastHead +
                         "Retorno do Detectar Rápido: 1\n"
                         "Impressora encontrada em /dev/ttyS3 (COM4) a 115200 baud\n"
                         "Gravado KOVRA.ini: porta COM4, velocidade 115200\n");
    EXPECT_EQ(r.status, 0);
    std::string settings;
    ASSERT_TRUE(wd_.read_file("KOVRA.ini", settings));
    EXPECT_EQ(settings, settings_text("COM4", "115200"));
    EXPECT_EQ(printer.count(EventKind::frame_received), 1u);
}

TEST_F(ProgramTest, DetectorFastWithoutPrinter) {
    KOVRA_REQUIRE_PRIVATE_PORTS();
    const auto r = run_captured("port_detector", {"--fast"}, wd_.path());
    EXPECT_EQ(r.out, kFastHead + "Retorno do Detectar Rápido: 0\nNenhuma impressora respondeu\n");
    EXPECT_TRUE(kovra::test::one_reason_line(r.err, "port_detector")) << r.err;
    // Finding no printer still exits with 0; the result shows in the output and in the reason on
    // the error stream.
    EXPECT_EQ(r.status, 0);
    std::string settings;
    EXPECT_FALSE(wd_.read_file("KOVRA.ini", settings));
}

TEST_F(ProgramTest, DetectorRefusesAnUnknownOption) {
    const auto r = run_captured("port_detector", {"--fats"}, wd_.path());
    EXPECT_EQ(r.out, "Opção desconhecida: --fats\n");
    EXPECT_TRUE(kovra::test::one_reason_line(r.err, "port_detector", "--help")) << r.err;
    // An exit status keeps only eight bits, so -1 would be seen as 255.
    EXPECT_EQ(r.status, 255);
}

// ---- ports.ini for a port found outside COM1-COM4 ---------------------------------

struct AliasRow {
    const char* name;
    const char* before;
    const char* after;
};

void PrintTo(const AliasRow& row, std::ostream* os) { *os << row.name; }

class FirstLine : public testing::TestWithParam<AliasRow> {};

TEST_P(FirstLine, ReplacesLineOneAndKeepsTheRest) {
    EXPECT_EQ(kovra::programs::with_first_line(GetParam().before, "kovra-ecf"), GetParam().after);
}

// The new line always ends in a bare newline: in CrLfAndMore the old first line loses its \r\n
// while /dev/y keeps its own. An empty first line still counts as line one, and a last line
// without an end is left that way.
INSTANTIATE_TEST_SUITE_P(
    PortsIni, FirstLine,
    testing::Values(AliasRow{"NoFile", "", "kovra-ecf\n"},
                    AliasRow{"OneLineWithoutEnd", "/dev/ttyUSB3", "kovra-ecf\n"},
                    AliasRow{"TwoLines", "/dev/ttyUSB3\n/dev/ttyACM0\n", "kovra-ecf\n/dev/ttyACM0\n"},
                    AliasRow{"CrLfAndMore", "/dev/x\r\n/dev/y\r\n# note\n", "kovra-ecf\n/dev/y\r\n# note\n"},
                    AliasRow{"EmptyFirstLine", "\n/dev/ttyS7", "kovra-ecf\n/dev/ttyS7"}),
    [](const testing::TestParamInfo<AliasRow>& row) { return std::string(row.param.name); });

TEST_F(ProgramTest, LongStableNameGoesThroughALinkThatFitsDevX) {
    wd_.write_ports_ini("/dev/old", "/dev/ttyS7");
    const std::string stable = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3Z9Q-if00-port0";
    std::string line, why;
    bool linked = false;
    ASSERT_TRUE(kovra::programs::alias_line_for(stable, line, linked, why)) << why;
    ASSERT_TRUE(kovra::programs::write_alias_line(line, why)) << why;
    EXPECT_TRUE(linked);
    // read_symlink returns the stored target text, so the device need not exist. No path was
    // passed to the two calls, so the link lands in the current directory.
    EXPECT_EQ(std::filesystem::read_symlink(wd_.path() + "/kovra-ecf").string(), stable);
    std::string ports;
    ASSERT_TRUE(wd_.read_file("ports.ini", ports));
    EXPECT_EQ(ports, "kovra-ecf\n/dev/ttyS7\n");
    // The library reads it back as COMX's device.
    ASSERT_EQ(int_read(), 1);
    EXPECT_STREQ(DevX, "kovra-ecf");
    EXPECT_STREQ(DevY, "/dev/ttyS7");
}

TEST_F(ProgramTest, ARegularFileIsNeverReplacedByTheLink) {
    wd_.write_file("kovra-ecf", "mine");
    std::string line, why;
    bool linked = false;
    EXPECT_FALSE(kovra::programs::alias_line_for("/dev/serial/by-id/usb-some-long-name-if00", line, linked, why));
    EXPECT_NE(why.find("not a symbolic link"), std::string::npos) << why;
    std::string kept;
    ASSERT_TRUE(wd_.read_file("kovra-ecf", kept));
    // The content is compared too, so a file emptied or rewritten before the refusal would also
    // fail.
    EXPECT_EQ(kept, "mine");
}

}  // namespace
