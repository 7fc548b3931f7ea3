// SPDX-License-Identifier: MIT
// Links: several printers per process, each by its handle, with whole
// replies and no signal. Each function forwards to the link engine.
#include "kovra.h"
#include "base/last_error.h"
#include "link/lifecycle.h"
#include "link/link.h"
#include "link/link_calls.h"

namespace {

// Opens links and then sends, fetches and closes by their int handle. Both opening calls first
// produce an optional port choice, one from a device path and baud, the other from the settings
// file, and meet in open_on, which returns 0 without opening anything when there is no choice.
int open_on(const std::optional<kovra::PortChoice>& port, kovra_on_reply on_reply, void* user) {
    return port ? kovra::open_link(*port, on_reply, user) : 0;
}

}  // namespace

extern "C" KOVRA_API int KOVRA_Abrir(const char* device, int baud, kovra_on_reply on_reply, void* user) {
    const kovra::NoCancellation no_cancellation;
    kovra::ErrnoScope errno_scope;
    try {
        return open_on(kovra::resolve_device_and_baud(device, baud), on_reply, user);
    } catch (...) {
        // A C caller cannot catch an exception, so it ends here as 0, the same result as an
        // unresolved port.
        return kovra::fail_with(0, ENOMEM, "out of memory");
    }
}

extern "C" KOVRA_API int KOVRA_AbrirConfigurado(kovra_on_reply on_reply, void* user) {
    const kovra::NoCancellation no_cancellation;
    kovra::ErrnoScope errno_scope;
    try {
        // Resolved anew on each call; no choice is kept in this layer between calls.
        return open_on(kovra::resolve_settings_file(), on_reply, user);
    } catch (...) {
        return kovra::fail_with(0, ENOMEM, "out of memory");
    }
}

extern "C" KOVRA_API int KOVRA_Enviar(int link, const unsigned char* payload, int length) {
    return kovra::link_send(link, payload, length);
}

extern "C" KOVRA_API int KOVRA_ObterResposta(int link, unsigned char* buffer, int capacity, int timeout_ms) {
    return kovra::link_fetch(link, buffer, capacity, timeout_ms);
}

extern "C" KOVRA_API int KOVRA_Fechar(int link) {
    const kovra::NoCancellation no_cancellation;
    kovra::ErrnoScope errno_scope;
    return kovra::close_link(link);
}
