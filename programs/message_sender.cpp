// message_sender: opens the interface instance from KOVRA.ini, sends its one
// argument as a frame and then shows every reply the printer sends.
#include <cstdio>
#include <cstring>

#include "kovra.h"
#include "reply_loop.h"

int main(int argc, char** argv) {
    // stdout is often a pipe and the program runs until killed: each line
    // must leave at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 2) {
        std::puts("Parametros Incorretos");
        std::printf("Sintaxe: %s  \"String a ser transmitida\" \n",
                    argv[0] != nullptr ? argv[0] : "message_sender");
        return -1;
    }

    const int created = KOVRA_ConfigurarInterface(kovra::programs::callback);
    std::printf("Retorno do Criar Instância: %d\n", created);
    if (created <= 0) {
        std::puts("Falha na criação da instância");
        return -1;
    }

    const char* text = argv[1];
    const int length = static_cast<int>(std::strlen(text));
    std::printf("Dados serão enviados (apos encapsulados): ");
    for (int i = 0; i < length; ++i) std::printf("%d ", static_cast<int>(static_cast<signed char>(text[i])));
    std::printf("\nEnviados %d bytes\n", length);

    const int sent = KOVRA_EnviarDados(reinterpret_cast<const unsigned char*>(text), length);
    std::printf("Retorno do Enviar Dados: %d\n", sent);
    std::puts("Aguardando recepcao de dados");
    kovra::programs::reply_loop();
}
