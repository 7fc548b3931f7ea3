// reply_listener: opens the interface instance from KOVRA.ini and shows
// every reply the printer sends, without sending anything.
#include <cstdio>

#include "kovra.h"
#include "reply_loop.h"

int main() {
    // stdout is often a pipe and the program runs until killed: each line
    // must leave at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::puts("Teste de Criação de Instância  e recepcao de dados");
    const int created = KOVRA_ConfigurarInterface(kovra::programs::callback);
    std::printf("Retorno do Criar Instância: %d\n", created);
    // Without an instance no reply can ever come: say so and end.
    if (created <= 0) {
        std::puts("Falha na criação da instância");
        return -1;
    }
    kovra::programs::reply_loop();
}
