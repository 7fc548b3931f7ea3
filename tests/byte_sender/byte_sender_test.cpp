// byte_sender as a process: its output, exit status and the bytes on the wire.
#include <termios.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "private_ports.h"
#include "process.h"
#include "pty.h"
#include "work_dir.h"

namespace {

using kovra::test::program_path;
using kovra::test::ProcessResult;
using kovra::test::Pty;
using kovra::test::run_process;
using kovra::test::WorkDir;
using Bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;

const std::string kTitle = "Teste de Abertura e envio de bytes\n";

ProcessResult byte_sender(const std::vector<std::string>& args) {
    return run_process(program_path("byte_sender"), args, "", 10s);
}

// "Retorno do Abrir: <n>\n" with n >= 0 replaced by "<fd>".
std::string mask_descriptor(std::string out) {
    const std::string key = "Retorno do Abrir: ";
    const auto at = out.find(key);
    if (at == std::string::npos) return out;
    const auto start = at + key.size();
    auto end = start;
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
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
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"4", "0", "f", "x"}}) {
        const auto r = byte_sender(args);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.status, 255);
    }
}

TEST(ByteSender, MissingFileIsReportedFirst) {
    WorkDir wd;
    const auto r = byte_sender({"9", "7", "no-such-file"});
    EXPECT_EQ(r.out, kTitle + "Falha na abertura do Arquivo \n");
    EXPECT_EQ(r.status, 255);
}

struct ChoiceRow {
    const char* port;
    const char* speed;
    const char* after_title;
};

void PrintTo(const ChoiceRow& row, std::ostream* os) {
    *os << "port \"" << row.port << "\" speed \"" << row.speed << '"';
}

class BadChoice : public testing::TestWithParam<ChoiceRow> {};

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
    EXPECT_EQ(pty.read_master(8, 1s), (Bytes{65, 0xFF, 0xFF, 0x00, 7, 0x80, 66, 0xC8}));
    EXPECT_TRUE(pty.drain_master(50ms).empty());
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
}

TEST(ByteSender, EmptyFileSendsNothing) {
    WorkDir wd;
    Pty pty;
    wd.write_ports_ini("", pty.slave_path());
    wd.write_file("bytes.txt", "");
    const auto r = byte_sender({"5", "0", "bytes.txt"});
    EXPECT_EQ(mask_descriptor(r.out),
              kTitle + "Selecionada COMY\nVelocidade  9600\nRetorno do Abrir: <fd>\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(pty.drain_master(50ms).empty());
}

TEST(ByteSender, FailedSendsAreReportedAndTheRunGoesOn) {
    WorkDir wd;
    wd.write_ports_ini("/nonexistent/tty");
    wd.write_file("bytes.txt", "65\n-1\n\nabc\n200");
    const auto r = byte_sender({"4", "0", "bytes.txt"});
    EXPECT_EQ(r.out, kTitle +
                         "Selecionada COMX\n"
                         "Velocidade  9600\n"
                         "Retorno do Abrir: -1\n"
                         "Erro no caracter 65\n"
                         "Erro no caracter -1\n"
                         "Linha 4 inválida\n"
                         "Erro no caracter -56\n");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
