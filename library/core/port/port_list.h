/* SPDX-License-Identifier: MIT */
// The serial ports of the machine, as sysfs and /dev describe them. Nothing
// here opens a device: listing cannot disturb a printer, or a port another
// program holds.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kovra {

enum class PortKind { uart, usb, acm, other };

struct ListedPort {
    std::string device;       // "/dev/ttyUSB0"
    std::string stable_name;  // "/dev/serial/by-id/...", else by-path, else empty
    std::string com_name;     // "COM1".."COM4" for /dev/ttyS0-3, else empty
    PortKind kind = PortKind::other;
    int vendor_id = -1;  // USB only
    int product_id = -1;
    std::string manufacturer;
    std::string product;
    std::string serial_number;
    std::string description;
};

// Every tty with a device behind it in `root`/sys/class/tty whose node
// `root`/dev/<name> exists, in natural order of device path (ttyS2 before
// ttyS10). Legacy ttyS nodes with no UART behind them (serial type 0) are
// left out. Paths in the result are as the machine names them, without
// `root`; an empty `root` is the machine itself. nullopt (reason recorded)
// when sysfs cannot be read.
std::optional<std::vector<ListedPort>> list_ports(const std::string& root);

// Where KOVRA_ListarPortas and KOVRA_DetectarRapido read sysfs and the
// udev links: empty (the machine) unless a test points them at a small
// tree of its own. Not part of the C interface.
void set_system_root(std::string root);
std::string system_root();

}  // namespace kovra
