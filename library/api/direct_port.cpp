// SPDX-License-Identifier: MIT
// Direct port access: a bare, raw, non-blocking descriptor for the caller,
// and single-byte writes to it.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "port/direct_port.h"
#include "settings/alias_paths.h"
#include "kovra.h"
#include "base/last_error.h"
#include "base/path_text.h"
#include "port/port_open.h"
#include "port/port_tables.h"

namespace kovra {

UniqueFd open_port_index(int port_index, int speed_index, int extra_flags) noexcept {
    if (!port_name(port_index)) {
        fail(EINVAL, "port index %d out of range (0-5: COM1-COM4, COMX, COMY)", port_index);
        return UniqueFd();
    }
    const auto speed = speed_constant(speed_index);
    if (!speed) {
        fail(EINVAL, "speed index %d out of range (0-4: 9600-115200)", speed_index);
        return UniqueFd();
    }
    try {
        std::string path;
        if (const auto fixed = fixed_device(port_index)) {
            path = *fixed;
        } else {
            // ports.ini is read only while the alias is still empty, so a
            // path once found stays for the life of the process.
            const auto alias = alias_device(port_index, false);
            if (!alias) return UniqueFd();
            path = *alias;
        }
        UniqueFd fd = open_exclusive_port(path.c_str(), extra_flags);
        if (!fd) return fd;
        if (apply_raw_line_settings(fd.get(), *speed, IGNPAR | ICRNL) != 0) {
            const int error_number = errno;
            fail(error_number, "%s: cannot apply the line settings: %s", shown_path(path).c_str(),
                 errno_text(error_number));
            return UniqueFd();
        }
        return fd;
    } catch (...) {
        fail(ENOMEM, "out of memory");
        return UniqueFd();
    }
}

}  // namespace kovra

extern "C" KOVRA_API int KOVRA_AbrirUART(int port_index, int speed_index) {
    kovra::ErrnoScope errno_scope;
    // The descriptor goes to the caller, who may hand it to a child: no O_CLOEXEC.
    return kovra::open_port_index(port_index, speed_index, 0).release();
}

extern "C" KOVRA_API int KOVRA_EnviarByte(char byte, int fd) {
    kovra::ErrnoScope errno_scope;
    // One attempt only: on a non-blocking port a full queue is the caller's to handle.
    if (::write(fd, &byte, 1) >= 0) return 1;
    kovra::fail(errno, "descriptor %d: write failed: %s", fd, kovra::errno_text(errno));
    return 0;
}
