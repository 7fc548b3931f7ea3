// The application's interface to the instance: configure from KOVRA.ini,
// send, fetch, end.
#include <unistd.h>

#include "kovra.h"

extern "C" int KOVRA_ConfigurarInterface(void (*callback)(int)) {
    // Room for the longest accepted name, nine characters, plus its NUL.
    char port_name[10];
    char speed_name[10];
    // After -1 the port name may be stored while the speed name is unset, so neither is used.
    if (read_config_file(port_name, speed_name) < 0) return 0;
    return config_serial_interface(getpid(), port_name, speed_name, callback);
}

extern "C" int KOVRA_EnviarComando(const char* text) { return enviar_mensagem(text); }

// The explicit length lets a payload hold zero bytes; KOVRA_EnviarComando ends at the first one.
extern "C" int KOVRA_EnviarDados(const unsigned char* payload, int length) {
    return enviar_dados(payload, length);
}

extern "C" int KOVRA_ObterRetorno(unsigned char* buffer, int capacity, int timeout) {
    return receber_mensagem(buffer, capacity, timeout);
}

extern "C" void KOVRA_DestruirInterface(void) { destruir_interface(); }
