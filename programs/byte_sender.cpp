// byte_sender: opens a port with KOVRA_AbrirUART and writes the bytes listed
// in a text file, one decimal number per line, with KOVRA_EnviarByte.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "byte_line.h"
#include "kovra.h"

namespace {

constexpr int kEarlyExit = 255;

constexpr const char* kPortLines[] = {"Selecionada COM1", "Selecionada COM2", "Selecionada COM3",
                                      "Selecionada COM4", "Selecionada COMX", "Selecionada COMY"};
constexpr const char* kSpeedLines[] = {"Velocidade  9600", "Velocidade  19200", "Velocidade  38400",
                                       "Velocidade  57600", "Velocidade  115200"};

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

void print_usage(const char* program) {
    std::puts("Parametros Incorretos");
    std::printf("Sintaxe: %s Numero_COM Velocidade Arquivo\n", program);
    std::puts("Numero_COM = 0->COM1  1->COM2  2->COM3  3->COM4  4->ComX   5->ComY");
    std::puts("Velocidade = 0->9600  1->19200  2->38400  3->57600  4->115200");
    std::puts("Arquivo = arquivo no diretório local ");
    std::puts("O arquivo será lido (um byte por linha)");
    std::puts("ComX e ComY são lidos a partir do arquivo ports.ini - primeira e segunda linhas");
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
                std::printf("Linha %d inválida\n", line_number);
                break;
            case kovra::byte_line::Kind::byte: {
                const char byte = static_cast<char>(line.value);
                if (KOVRA_EnviarByte(byte, fd) == 0)
                    std::printf("Erro no caracter %d\n", static_cast<int>(static_cast<signed char>(byte)));
                break;
            }
        }
    }
    std::free(raw);
}

}  // namespace

int main(int argc, char** argv) {
    std::puts("Teste de Abertura e envio de bytes");
    if (argc != 4) {
        print_usage(argv[0] != nullptr ? argv[0] : "byte_sender");
        return kEarlyExit;
    }
    const auto port = kovra::byte_line::whole_decimal(argv[1], 0, 5);
    const auto speed = kovra::byte_line::whole_decimal(argv[2], 0, 4);

    const std::unique_ptr<std::FILE, FileCloser> bytes(std::fopen(argv[3], "r"));
    if (!bytes) {
        std::puts("Falha na abertura do Arquivo ");
        return kEarlyExit;
    }
    if (!port) {
        std::puts("Escolha incorreta");
        return kEarlyExit;
    }
    std::puts(kPortLines[*port]);
    if (!speed) {
        std::puts("Escolha incorreta");
        return kEarlyExit;
    }
    std::puts(kSpeedLines[*speed]);

    // The descriptor is left open: it ends with the process.
    const int fd = KOVRA_AbrirUART(static_cast<int>(*port), static_cast<int>(*speed));
    std::printf("Retorno do Abrir: %d\n", fd);
    send_lines(bytes.get(), fd);
    return 0;
}
