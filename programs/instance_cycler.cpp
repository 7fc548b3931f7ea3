// instance_cycler: opens the interface instance from KOVRA.ini and ends it
// at once, to show that the configured port can be set up and torn down.
#include <cstdio>

#include "kovra.h"

int main() {
    // Each line leaves as it is printed, so a hang shows where it happened.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int created = KOVRA_ConfigurarInterface(nullptr);
    std::printf("Criando instancia da interface retornou: %d\n", created);
    std::puts("Destruindo Interface:");
    // Harmless when the set-up failed: there is nothing to end then.
    KOVRA_DestruirInterface();
    std::puts("Interface destruida");
    return 0;
}
