// SPDX-License-Identifier: MIT
// The settings files' exported names: KOVRA.ini and ports.ini.
#include "kovra.h"
#include "base/last_error.h"
#include "settings/settings_file.h"

// Forwards to the settings code under an ErrnoScope, adding only a null check and a change of
// result code for read_config_file.
extern "C" KOVRA_API int write_config(int port_index, int speed_index) {
    const kovra::ErrnoScope errno_scope;
    return kovra::write_settings_file(port_index, speed_index);
}

extern "C" KOVRA_API int read_config_file(char* port_name, char* speed_name) {
    const kovra::ErrnoScope errno_scope;
    if (port_name == nullptr || speed_name == nullptr)
        return kovra::fail_with(-1, EINVAL, "read_config_file: null name buffer");
    // The result is 1 or -1 and never 0, so callers can test for a negative value.
    return kovra::read_settings_file(port_name, speed_name) ? 1 : -1;
}

extern "C" KOVRA_API char int_read(void) {
    const kovra::ErrnoScope errno_scope;
    return kovra::read_alias_file();
}
