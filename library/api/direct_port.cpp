// Direct port access: a bare, raw, non-blocking descriptor for the caller,
// and single-byte writes to it.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "kovra.h"
#include "port_tables.h"
#include "unique_fd.h"

namespace {

using DevicePath = std::array<char, sizeof DevX>;

// Device path of port index 0-5. ports.ini is read only while the alias is
// still empty, so a path once found stays for the life of the process.
DevicePath device_path(int port_index) noexcept {
    DevicePath path{};
    if (const auto fixed = kovra::fixed_device(port_index)) {
        std::memcpy(path.data(), fixed->data(), fixed->size());
        return path;
    }
    char* alias = port_index == 4 ? DevX : DevY;
    if (alias[0] == '\0') (void)int_read();
    std::memcpy(path.data(), alias, path.size());
    path.back() = '\0';
    return path;
}

}  // namespace

extern "C" KOVRA_API int KOVRA_AbrirUART(int port_index, int speed_index) {
    if (port_index < 0 || port_index >= kovra::kPortCount) return -1;
    const DevicePath path = device_path(port_index);
    // The descriptor goes to the caller, who may hand it to a child: no O_CLOEXEC.
    kovra::UniqueFd fd(::open(path.data(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    if (!fd) return -1;
    const auto speed = kovra::speed_constant(speed_index);
    if (!speed) return -1;
    if (kovra::apply_raw_line_settings(fd.get(), *speed, IGNPAR | ICRNL) != 0) return -1;
    return fd.release();
}

extern "C" KOVRA_API int KOVRA_EnviarByte(char byte, int fd) {
    // One attempt only: on a non-blocking port a full queue is the caller's to handle.
    return ::write(fd, &byte, 1) < 0 ? 0 : 1;
}
