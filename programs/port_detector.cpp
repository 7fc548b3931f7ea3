// port_detector: finds the printer's port and speed and records them in
// KOVRA.ini.
#include <cstdio>

#include "kovra.h"

int main() {
    // The first line must show before the scan, which can take minutes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::puts("Detectando interface - isto pode levar alguns segundos...");
    const int found = KOVRA_DetectarECF();
    std::printf("Retorno do Detectar Interface: %d\n", found);
    std::puts("Em caso de sucesso, será criado ou atualizado o arquivo KOVRA.ini");
    return 0;
}
