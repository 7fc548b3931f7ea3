// SPDX-License-Identifier: MIT
// byte_sender: opens a port with KOVRA_AbrirUART and writes the bytes listed
// in a text file, one decimal number per line, with KOVRA_EnviarByte.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "byte_line.h"
#include "failure_reason.h"
#include "kovra.h"
#include "standard_options.h"
#include "whole_output.h"

namespace {

using kovra::programs::print;

constexpr const char* kProgram = "byte_sender";
constexpr int kEarlyExit = 255;
constexpr int kPortNotOpened = 1;

constexpr const char* kPortLines[] = {"Selecionada COM1\n", "Selecionada COM2\n", "Selecionada COM3\n",
                                      "Selecionada COM4\n", "Selecionada COMX\n", "Selecionada COMY\n"};
constexpr const char* kSpeedLines[] = {"Velocidade  9600\n", "Velocidade  19200\n", "Velocidade  38400\n",
                                       "Velocidade  57600\n", "Velocidade  115200\n"};

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

constexpr const char* kHelp =
    "Uso: byte_sender Numero_COM Velocidade Arquivo\n"
    "Abre a porta com KOVRA_AbrirUART e envia, um a um com KOVRA_EnviarByte, os\n"
    "bytes do arquivo (um número decimal por linha, 0 a 255 ou -128 a -1).\n"
    "Numero_COM = 0->COM1  1->COM2  2->COM3  3->COM4  4->ComX   5->ComY\n"
    "Velocidade = 0->9600  1->19200  2->38400  3->57600  4->115200\n"
    "ComX e ComY são lidos a partir do arquivo ports.ini - primeira e segunda linhas\n";

void print_usage(const std::string& program) {
    print("Parametros Incorretos\n"
          "Sintaxe: " + program + " Numero_COM Velocidade Arquivo\n"
          "Numero_COM = 0->COM1  1->COM2  2->COM3  3->COM4  4->ComX   5->ComY\n"
          "Velocidade = 0->9600  1->19200  2->38400  3->57600  4->115200\n"
          "Arquivo = arquivo no diretório local \n"
          "O arquivo será lido (um byte por linha)\n"
          "ComX e ComY são lidos a partir do arquivo ports.ini - primeira e segunda linhas\n");
}

// The path as the reason shows it: quoted when a blank or an unusual
// character would hide in the sentence; a relative one with the directory it
// was taken from.
std::string shown_path(const std::string& path) {
    bool quote = path.empty();
    for (const char c : path)
        quote = quote || !(std::isalnum(static_cast<unsigned char>(c)) ||
                           std::strchr("/._-+:@,~=", c) != nullptr || static_cast<unsigned char>(c) >= 0x80);
    std::string text = quote ? "'" : "";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            text += c;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        }
    }
    if (quote) text += "'";
    if (path.empty() || path.front() != '/') {
        char cwd[PATH_MAX];
        text += " (in ";
        text += ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "the working directory";
        text += ")";
    }
    return text;
}

// The byte file, opened for reading. A directory opens but reads nothing:
// it counts as a file that cannot be opened (errno EISDIR).
std::FILE* open_byte_file(const char* path) {
    std::FILE* in = std::fopen(path, "r");
    if (in == nullptr) return nullptr;
    struct stat status {};
    if (::fstat(::fileno(in), &status) == 0 && S_ISDIR(status.st_mode)) {
        std::fclose(in);
        errno = EISDIR;
        return nullptr;
    }
    return in;
}

// Sends one byte on the non-blocking port. A full output queue is no
// failure: the line drains at its baud rate, so wait for room and go on.
bool send_byte(char byte, int fd) {
    for (;;) {
        if (KOVRA_EnviarByte(byte, fd) == 1) return true;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // A hang-up or an error also ends the wait; the next write reports it.
        pollfd room{fd, POLLOUT, 0};
        while (::poll(&room, 1, -1) < 0 && errno == EINTR) {
        }
    }
}

// Sends every line's byte; lines are read whole, however long.
void send_lines(std::FILE* in, int fd) {
    char* raw = nullptr;
    size_t capacity = 0;
    int line_number = 0;
    for (;;) {
        const ssize_t n = getline(&raw, &capacity, in);
        if (n < 0) break;
        ++line_number;
        std::string_view text(raw, static_cast<size_t>(n));
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        const auto line = kovra::byte_line::parse(text);
        switch (line.kind) {
            case kovra::byte_line::Kind::blank:
                break;
            case kovra::byte_line::Kind::invalid:
                print("Linha " + std::to_string(line_number) + " inválida\n");
                break;
            case kovra::byte_line::Kind::byte: {
                const char byte = static_cast<char>(line.value);
                if (!send_byte(byte, fd)) {
                    const std::string reason = kovra::programs::failure_reason();
                    print("Erro no caracter " + std::to_string(static_cast<signed char>(byte)) + "\n");
                    kovra::programs::tell(kProgram, "line " + std::to_string(line_number) + ": " + reason);
                }
                break;
            }
        }
    }
    std::free(raw);
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto status = kovra::programs::answer_standard_options(argc, argv, kProgram, kHelp, true))
        return *status;
    print("Teste de Abertura e envio de bytes\n");
    if (argc != 4) {
        print_usage(argv[0] != nullptr ? argv[0] : kProgram);
        return kEarlyExit;
    }
    const auto port = kovra::byte_line::whole_decimal(argv[1], 0, 5);
    const auto speed = kovra::byte_line::whole_decimal(argv[2], 0, 4);

    const std::unique_ptr<std::FILE, FileCloser> bytes(open_byte_file(argv[3]));
    if (!bytes) {
        const int error_number = errno;
        print("Falha na abertura do Arquivo \n");
        kovra::programs::tell(kProgram, "cannot open the byte file " + shown_path(argv[3]) + ": " +
                                            std::strerror(error_number));
        return kEarlyExit;
    }
    if (!port) {
        print("Escolha incorreta\n");
        return kEarlyExit;
    }
    print(kPortLines[*port]);
    if (!speed) {
        print("Escolha incorreta\n");
        return kEarlyExit;
    }
    print(kSpeedLines[*speed]);

    // The descriptor is left open: it ends with the process.
    const int fd = KOVRA_AbrirUART(static_cast<int>(*port), static_cast<int>(*speed));
    const std::string reason = fd >= 0 ? "" : kovra::programs::failure_reason();
    print("Retorno do Abrir: " + std::to_string(fd) + "\n");
    // Every byte would fail on no descriptor: stop here.
    if (fd < 0) {
        kovra::programs::tell(kProgram, reason);
        return kPortNotOpened;
    }
    send_lines(bytes.get(), fd);
    return 0;
}
