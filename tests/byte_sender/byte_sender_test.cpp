// SPDX-License-Identifier: MIT
// byte_sender as a process: its output, exit status and the bytes on the wire.
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_program.h"
#include "private_ports.h"
#include "process.h"
#include "pty.h"
#include "work_dir.h"

namespace {

using kovra::test::Capture;
using kovra::test::ChildProgram;
using kovra::test::one_reason_line;
using kovra::test::program_path;
using kovra::test::ProcessResult;
using kovra::test::Pty;
using kovra::test::run_captured;
using kovra::test::run_process;
using kovra::test::WorkDir;
using Bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;

// Every expected output below starts with this line, even when the arguments are wrong.
const std::string kTitle = "Teste de Abertura e envio de bytes\n";

ProcessResult byte_sender(const std::vector<std::string>& args) {
    return run_process(program_path("byte_sender"), args, "", 10s);
}

// "Retorno do Abrir: <n>\n" with n >= 0 replaced by "<fd>".
std::string mask_descriptor(std::string out) {
    // The descriptor's number depends on what the process already has open, so tests compare
    // against a fixed mark instead.
    const std::string key = "Retorno do Abrir: ";
    const auto at = out.find(key);
    if (at == std::string::npos) return out;
    const auto start = at + key.size();
    auto end = start;
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
    // A minus sign is not a digit, so for "-1" end stays equal to start and the text is left
    // alone: a failed open can't pass as a descriptor. "Retorno do Abrir: 3" becomes "Retorno do
    // Abrir: <fd>".
    if (end > start) out.replace(start, end - start, "<fd>");
    return out;
}

TEST(ByteSender, UsageOnWrongArgumentCount) {
    const std::string usage =
        kTitle + "Parametros Incorretos\n" + "Sintaxe: " + program_path("byte_sender") +
        " Numero_COM Velocidade Arquivo\n"
        "Numero_COM = 0->COM1  1->COM2  2->COM3  3->COM4  4->ComX   5->ComY\n"
        "Velocidade = 0->9600  1->19200  2->38400  3->57600  4->115200\n"
        "Arquivo = arquivo no diretório local \n"
        "O arquivo será lido (um byte por linha)\n"
        "ComX e ComY são lidos a partir do arquivo ports.ini - primeira e segunda linhas\n";
    // Three arguments are needed; none and four are tried, one case on either side.
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"4", "0", "f", "x"}}) {
        const auto r = byte_sender(args);
        EXPECT_EQ(r.out, usage);
        // An exit status keeps only its low 8 bits, so an exit value of -1 arrives as 255.
        EXPECT_EQ(r.status, 255);
    }
}

// Standard output as always; standard error names the file as given, the
// directory it was looked for in and the system's reason.
struct FileRow {
    // Becomes part of the test's name through file_row_name, so it must be unique in the table and
    // hold no blanks or punctuation.
    const char* name;
    const char* path;
    const char* reason;  // after "byte_sender: "; {dir} is the working directory
};

void PrintTo(const FileRow& row, std::ostream* os) { *os << row.name; }
std::string file_row_name(const testing::TestParamInfo<FileRow>& row) { return row.param.name; }

class UnreadableFile : public testing::TestWithParam<FileRow> {};

// Port 9 and speed 7 are both out of range, yet the output has no "Escolha incorreta": the file is
// opened before either choice is looked at.
TEST_P(UnreadableFile, IsReportedFirstWithItsReason) {
    const FileRow& row = GetParam();
    WorkDir wd;
    wd.write_file("bytes.txt ", "65\n");  // the name with a blank is not "bytes.txt"
    // The path is relative, so this relies on WorkDir having made its directory the current one.
    ASSERT_EQ(::mkdir("a-directory", 0700), 0);
    const auto r = run_captured("byte_sender", {"9", "7", row.path}, wd.path());
    EXPECT_EQ(r.out, kTitle + "Falha na abertura do Arquivo \n");
    EXPECT_EQ(r.status, 255);
    std::string reason = row.reason;
    const auto at = reason.find("{dir}");
    // The temporary directory may be reached through a symbolic link, while the message shows the
    // resolved path, hence canonical. The 5 is the length of "{dir}". The row with an absolute
    // path has no such mark, and its message names no directory.
    if (at != std::string::npos) reason.replace(at, 5, std::filesystem::canonical(wd.path()).string());
    EXPECT_EQ(r.err, "byte_sender: " + reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableFile,
    testing::Values(
        FileRow{"Missing", "no-such-file",
                "cannot open the byte file no-such-file (in {dir}): No such file or directory"},
        FileRow{"TrailingBlankMissing", "bytes.txt",
                "cannot open the byte file bytes.txt (in {dir}): No such file or directory"},
        FileRow{"BlankInName", "no such file",
                "cannot open the byte file 'no such file' (in {dir}): No such file or directory"},
        FileRow{"Absolute", "/nonexistent/bytes",
                "cannot open the byte file /nonexistent/bytes: No such file or directory"},
        FileRow{"Directory", "a-directory",
                "cannot open the byte file a-directory (in {dir}): Is a directory"}),
    file_row_name);

// Port and speed are kept as text because some rows are not numbers at all.
struct ChoiceRow {
    const char* port;
    const char* speed;
    const char* after_title;
};

void PrintTo(const ChoiceRow& row, std::ostream* os) {
    *os << "port \"" << row.port << "\" speed \"" << row.speed << '"';
}

class BadChoice : public testing::TestWithParam<ChoiceRow> {};

// The byte file exists and is readable, so the run gets past that step and only the port or the
// speed can end it.
TEST_P(BadChoice, EarlyExit) {
    // Should a bad number ever select a fixed port, it finds no device here.
    KOVRA_REQUIRE_PRIVATE_PORTS();
    const ChoiceRow& row = GetParam();
    WorkDir wd;
    wd.write_file("bytes.txt", "65\n");
    const auto r = byte_sender({row.port, row.speed, "bytes.txt"});
    EXPECT_EQ(r.out, kTitle + row.after_title);
    EXPECT_EQ(r.status, 255);
}

// Cut to 8 bits, 256 would become port 0 and speed 260 would become 4, both valid, so these rows
// catch a number that is narrowed before its range is checked. The port is judged first: with a
// bad speed, the line naming the selected port has already been printed.
INSTANTIATE_TEST_SUITE_P(
    Table, BadChoice,
    testing::Values(ChoiceRow{"6", "0", "Escolha incorreta\n"},
                    ChoiceRow{"256", "0", "Escolha incorreta\n"},
                    ChoiceRow{"-1", "0", "Escolha incorreta\n"},
                    ChoiceRow{"abc", "0", "Escolha incorreta\n"},
                    ChoiceRow{"", "0", "Escolha incorreta\n"},
                    ChoiceRow{"1x", "0", "Escolha incorreta\n"},
                    ChoiceRow{"2", "7", "Selecionada COM3\nEscolha incorreta\n"},
                    ChoiceRow{"2", "260", "Selecionada COM3\nEscolha incorreta\n"},
                    ChoiceRow{"5", "fast", "Selecionada COMY\nEscolha incorreta\n"}));

TEST(ByteSender, SendsEveryValidLineAndReportsTheOthers) {
    WorkDir wd;
    Pty pty;
    wd.write_ports_ini(pty.slave_path());
    wd.write_file("bytes.txt", "65\n-1\n255\n0\n\n   \t\r\nabc\n300\n12abc\n  7  \r\n-128\n" +
                                   std::string(200, ' ') + "66\n" + std::string(100000, 'x') +
                                   "\n200");
    // Port 4 takes its path from the first line of ports.ini, where the pty's slave was just
    // written; speed 4 is 115200.
    const auto r = byte_sender({"4", "4", "bytes.txt"});
    EXPECT_EQ(mask_descriptor(r.out), kTitle +
                                          "Selecionada COMX\n"
                                          "Velocidade  115200\n"
                                          "Retorno do Abrir: <fd>\n"
                                          "Linha 7 inválida\n"
                                          "Linha 8 inválida\n"
                                          "Linha 9 inválida\n"
                                          "Linha 13 inválida\n");
    EXPECT_EQ(r.status, 0);
    // One byte for each valid line, in file order: 65, -1, 255, 0, 7, -128, 66 and 200.
    EXPECT_EQ(pty.read_master(8, 1s), (Bytes{65, 0xFF, 0xFF, 0x00, 7, 0x80, 66, 0xC8}));
    // Nothing may follow the eight bytes, which shows that blank and invalid lines sent nothing.
    EXPECT_TRUE(pty.drain_master(50ms).empty());
    // Line settings belong to the terminal, not to the descriptor that set them, so the speed
    // chosen by the ended process can still be read through the test's own slave descriptor.
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
}

TEST(ByteSender, EmptyFileSendsNothing) {
    WorkDir wd;
    Pty pty;
    // The pty goes in the second place, with the first left empty, because port 5 takes COMY from
    // the second line.
    wd.write_ports_ini("", pty.slave_path());
    wd.write_file("bytes.txt", "");
    const auto r = byte_sender({"5", "0", "bytes.txt"});
    EXPECT_EQ(mask_descriptor(r.out),
              kTitle + "Selecionada COMY\nVelocidade  9600\nRetorno do Abrir: <fd>\n");
    // A file without lines is no error: the port is opened all the same and the run ends with 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(pty.drain_master(50ms).empty());
}

// A port that cannot be opened ends the run after the line that says so,
// with the library's reason on standard error.
struct UnopenableRow {
    const char* name;
    const char* port;
    std::string ports_ini;  // empty: no ports.ini at all
    bool plain_file;        // line 1 of ports.ini names a plain file
    const char* selected;
    // Has to occur in the message, so the user learns which path, file or port name was at fault.
    const char* reason_names;  // what the reason on standard error mentions
};

void PrintTo(const UnopenableRow& row, std::ostream* os) { *os << row.name; }

class UnopenablePort : public testing::TestWithParam<UnopenableRow> {};

TEST_P(UnopenablePort, EndsWithStatusOneAfterSayingSo) {
    const UnopenableRow& row = GetParam();
    WorkDir wd;
    if (!row.ports_ini.empty()) wd.write_file("ports.ini", row.ports_ini);
    if (row.plain_file) wd.write_file("plain", "");
    wd.write_file("bytes.txt", "65\n-1\n\nabc\n200");
    const auto r = run_captured("byte_sender", {row.port, "0", "bytes.txt"}, wd.path());
    // The output is not masked here, since the -1 itself is what must be shown.
    EXPECT_EQ(r.out, kTitle + row.selected + "Velocidade  9600\nRetorno do Abrir: -1\n");
    // A port that fails to open gives 1, unlike the 255 for wrong arguments, a bad choice or an
    // unreadable file.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(one_reason_line(r.err, "byte_sender", row.reason_names)) << r.err;
}

// In comy_unset the file has only its first line, so COMY has no path although ports.ini exists.
// In not_a_terminal the path can be opened, but it leads to an ordinary file that has no line
// settings.
INSTANTIATE_TEST_SUITE_P(
    Table, UnopenablePort,
    testing::Values(
        UnopenableRow{"missing_device", "4", "/nonexistent/tty\n", false, "Selecionada COMX\n", "/nonexistent/tty"},
        UnopenableRow{"no_ports_file", "4", "", false, "Selecionada COMX\n", "ports.ini"},
        UnopenableRow{"comy_unset", "5", "/dev/null\n", false, "Selecionada COMY\n", "COMY"},
        UnopenableRow{"not_a_terminal", "4", "plain\n", true, "Selecionada COMX\n", "plain"}),
    [](const testing::TestParamInfo<UnopenableRow>& row) { return std::string(row.param.name); });

// Far more bytes than the line's queue holds, read slowly at the other end:
// each one waits for room instead of being dropped.
TEST(ByteSender, ASlowLineGetsEveryByteInOrder) {
    WorkDir wd;
    Pty pty;
    wd.write_ports_ini(pty.slave_path());
    std::string lines;
    Bytes expected;
    for (int i = 0; i < 200'000; ++i) {
        // 7 and 256 share no factor, so the values 0, 7, 14 and so on pass through all 256 bytes
        // before they repeat. A lost or swapped byte therefore shifts the sequence and shows in
        // the comparison.
        const int value = (i * 7) % 256;
        lines += std::to_string(value) + "\n";
        expected.push_back(static_cast<unsigned char>(value));
    }
    wd.write_file("bytes.txt", lines);
    const Capture out, err;
    // Started without waiting for its end, as the test has to read the line while the program is
    // still writing.
    ChildProgram sender("byte_sender", {"4", "0", "bytes.txt"}, wd.path(), out.fd(), err.fd());

    // The queue fills before the first read; then the reader stays slower
    // than the writer.
    std::this_thread::sleep_for(300ms);
    Bytes received;
    char buf[512];
    // Bounds the reading, so a sender that stalls fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (received.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{pty.master(), POLLIN, 0};
        // Nothing came within 100 ms. If the sender still runs, it may just be slow; if it has
        // ended, no more bytes can come, and the comparison below reports what is missing.
        if (::poll(&p, 1, 100) <= 0) {
            if (!sender.running()) break;  // and nothing more on its way
            continue;
        }
        const ssize_t n = ::read(pty.master(), buf, sizeof buf);
        if (n > 0) received.insert(received.end(), buf, buf + n);
        // At most 512 bytes are taken per round, so 200,000 bytes need at least 391 rounds, each
        // with this pause.
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(sender.wait(10s), 0);
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes rather than the contents.
    EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";
    const std::string shown = mask_descriptor(out.text());
    EXPECT_TRUE(shown == kTitle + "Selecionada COMX\nVelocidade  9600\nRetorno do Abrir: <fd>\n")
        << shown.substr(0, 400);
    EXPECT_TRUE(err.text().empty()) << err.text().substr(0, 400);
}

// The line hangs up while bytes wait for room: each byte that really fails
// gets its own line, with the reason on standard error, and the run goes on.
TEST(ByteSender, FailedSendsAreReportedAndTheRunGoesOn) {
    WorkDir wd;
    Pty pty;
    wd.write_ports_ini(pty.slave_path());
    std::string lines;
    for (int i = 0; i < 100'000; ++i) lines += "66\n";
    wd.write_file("bytes.txt", lines);
    const Capture out, err;
    ChildProgram sender("byte_sender", {"4", "0", "bytes.txt"}, wd.path(), out.fd(), err.fd());
    // One byte received proves that the port was opened and sending has begun. Without this wait,
    // closing the master could make the open fail instead of the sends.
    ASSERT_FALSE(pty.read_master(1, 5s).empty());
    // Nobody reads on: the queue fills and the sender waits for room.
    std::this_thread::sleep_for(300ms);
    // Closing the master hangs up the slave, so the waiting send and those after it fail.
    pty.close_master();
    // Failed sends don't change the exit status; they are only reported.
    EXPECT_EQ(sender.wait(20s), 0);

    const std::string head = kTitle + "Selecionada COMX\nVelocidade  9600\nRetorno do Abrir: <fd>\n";
    const std::string shown = mask_descriptor(out.text());
    // Must be an ASSERT: with shorter output, the substr that skips the head would throw.
    ASSERT_EQ(shown.substr(0, head.size()), head);
    std::istringstream failures(shown.substr(head.size()));
    std::istringstream reasons(err.text());
    int failed = 0;
    // Reads both streams in step, one reason for each failure line. The number after "line" is not
    // checked, because it depends on how many bytes got through before the hang-up.
    for (std::string line, reason; std::getline(failures, line); ++failed) {
        EXPECT_EQ(line, "Erro no caracter 66");
        ASSERT_TRUE(std::getline(reasons, reason));
        EXPECT_EQ(reason.rfind("byte_sender: line ", 0), 0u) << reason;
    }
    EXPECT_GT(failed, 0);
    std::string extra;
    // The loop ends with the failure lines, so a reason left over here would belong to no failure.
    EXPECT_FALSE(std::getline(reasons, extra)) << extra;
}

}  // namespace
