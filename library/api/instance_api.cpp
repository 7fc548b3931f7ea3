// SPDX-License-Identifier: MIT
// The application's interface to the instance: configure from KOVRA.ini or a
// device path, send, fetch, end; and the link engine's exported names for
// the same. Each forwards to the link engine.
#include <unistd.h>

#include "kovra.h"
#include "base/last_error.h"
#include "base/shared_globals.h"
#include "link/lifecycle.h"
#include "link/link.h"
#include "link/link_calls.h"
#include "link/receive_pipeline.h"

namespace {

// Set-up as the application calls it: no cancellation point inside, errno
// kept on success.
int open_instance_on(pid_t pid, const std::optional<kovra::PortChoice>& port, kovra_callback callback) {
    // An empty choice means no port could be resolved, so nothing is opened and 0 goes back.
    return port ? kovra::open_instance(pid, *port, callback) : 0;
}

}  // namespace

extern "C" int KOVRA_ConfigurarInterface(void (*callback)(int)) {
    // The reader is given no capacity, so each name must fit in 10 bytes with its terminator.
    char port_name[10];
    char speed_name[10];
    // read_config_file reports failure as -1, which becomes 0 here, the value this call shares
    // with a failed set-up.
    if (read_config_file(port_name, speed_name) < 0) return 0;
    return config_serial_interface(getpid(), port_name, speed_name, callback);
}

extern "C" int KOVRA_EnviarComando(const char* text) { return enviar_mensagem(text); }

extern "C" int KOVRA_EnviarDados(const unsigned char* payload, int length) {
    return enviar_dados(payload, length);
}

extern "C" int KOVRA_ObterRetorno(unsigned char* buffer, int capacity, int timeout) {
    return receber_mensagem(buffer, capacity, timeout);
}

extern "C" void KOVRA_DestruirInterface(void) { destruir_interface(); }

extern "C" KOVRA_API int KOVRA_ConfigurarPorta(const char* device, int baud, void (*callback)(int)) {
    // Declared first, so destroyed last: cancellation stays off until errno_scope has ended as
    // well.
    const kovra::NoCancellation no_cancellation;
    kovra::ErrnoScope errno_scope;
    try {
        // The port is resolved inside the try, so a throw while resolving is caught just like one
        // while opening.
        return open_instance_on(getpid(), kovra::resolve_device_and_baud(device, baud), callback);
    } catch (...) {
        // An exception must not pass through a C caller's frames, so whatever was thrown ends here
        // as ENOMEM and 0.
        return kovra::fail_with(0, ENOMEM, "out of memory");
    }
}

extern "C" int config_serial_interface(pid_t pid, const char* port_name, const char* speed_name,
                                       void (*callback)(int)) {
    const kovra::NoCancellation no_cancellation;
    kovra::ErrnoScope errno_scope;
    try {
        // Unlike KOVRA_ConfigurarPorta, this takes the port and speed as names and uses the
        // caller's pid rather than getpid().
        return open_instance_on(pid, kovra::resolve_port_names(port_name, speed_name), callback);
    } catch (...) {
        return kovra::fail_with(0, ENOMEM, "out of memory");
    }
}

extern "C" int config_signal_handler(int fd, pid_t pid) {
    kovra::ErrnoScope errno_scope;
    const int result = kovra::route_sigio(fd, pid);
    // errno is read while the arguments are built, so it still holds the reason route_sigio left.
    if (result != 0) kovra::fail(errno, "descriptor %d: cannot route SIGIO: %s", fd, kovra::errno_text(errno));
    // Here 0 means success, the reverse of the set-up calls, where 0 means failure.
    return result;
}

extern "C" void destruir_interface(void) {
    const kovra::NoCancellation no_cancellation;
    kovra::ErrnoScope errno_scope;
    kovra::close_instance();
}

// Neither guard is taken here, unlike in set-up and teardown; the engine's result goes back as it
// is.
extern "C" int enviar_dados(const unsigned char* payload, int length) {
    return kovra::instance_send(payload, length);
}

extern "C" int enviar_mensagem(const char* text) { return kovra::instance_send_text(text); }

extern "C" int receber_mensagem(unsigned char* buffer, int capacity, int timeout) {
    return kovra::instance_fetch(buffer, capacity, timeout);
}

// The void* signature is that of a pthread start routine, and the record passes through untouched.
extern "C" void* thread_commManager_func(void* instance_record) {
    return kovra::manager_thread(instance_record);
}

extern "C" void* thread_receive_func(void* receiver_record) { return kovra::receiver_thread(receiver_record); }

// Runs in signal context, where few calls are allowed, so it only stores 0 in the flag and ignores
// the signal number.
extern "C" void signal_handler_IO(int) { kovra::store_internal_read_flag(0); }
