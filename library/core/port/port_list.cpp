// SPDX-License-Identifier: MIT
#include "port/port_list.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include "base/last_error.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

// The first line of a sysfs attribute, without blanks at either end; empty
// when it is missing.
std::string attribute(const fs::path& dir, const char* name) {
    std::ifstream in(dir / name);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!line.empty() && blank(static_cast<unsigned char>(line.back()))) line.pop_back();
    const auto first = std::find_if_not(line.begin(), line.end(), blank);
    return std::string(first, line.end());
}

int hex_id(const std::string& text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 0xFFFF) return -1;
    return value;
}

// The name a symlink points at, last component only ("usb-serial" of
// "../../bus/usb-serial"); empty when it is no symlink.
std::string link_name(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.filename().string();
}

// tty name -> stable name, from the udev links in `dir`; the first link
// in name order wins, so that the choice does not depend on readdir.
void add_links(const fs::path& dir, const std::string& shown_dir,
               std::map<std::string, std::string>& names) {
    std::error_code ec;
    std::vector<std::string> entries;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        entries.push_back(it->path().filename().string());
    std::sort(entries.begin(), entries.end());
    for (const auto& link : entries) {
        const std::string tty = link_name(dir / link);
        if (!tty.empty()) names.emplace(tty, shown_dir + link);
    }
}

// ttyS2 < ttyS10 < ttyUSB0: names compared as text, runs of digits as numbers.
bool natural_less(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (da && db) {
            size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            const std::string na = a.substr(i, ie - i), nb = b.substr(j, je - j);
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

// Vendor, product and strings of the USB device above `interface_dir`.
void add_usb_details(const fs::path& interface_dir, ListedPort& port) {
    const fs::path usb_device = interface_dir.parent_path();
    port.vendor_id = hex_id(attribute(usb_device, "idVendor"));
    port.product_id = hex_id(attribute(usb_device, "idProduct"));
    port.manufacturer = attribute(usb_device, "manufacturer");
    port.product = attribute(usb_device, "product");
    port.serial_number = attribute(usb_device, "serial");
    std::string text = port.product;
    if (!port.manufacturer.empty() && port.product.find(port.manufacturer) == std::string::npos)
        text = port.manufacturer + (text.empty() ? "" : " " + text);
    const std::string interface_text = attribute(interface_dir, "interface");
    if (!interface_text.empty() && text.find(interface_text) == std::string::npos)
        text += (text.empty() ? "" : " - ") + interface_text;
    if (text.empty()) text = port.kind == PortKind::acm ? "USB CDC-ACM" : "USB serial";
    port.description = text;
}

const char* uart_text(const std::string& type) {
    // Serial core port types (include/uapi/linux/serial_core.h) seen in PCs.
    static const std::map<std::string, const char*> kNames{
        {"1", "8250 UART"},   {"2", "16450 UART"},  {"3", "16550 UART"},
        {"4", "16550A UART"}, {"6", "16650 UART"},  {"7", "16650V2 UART"},
        {"8", "16750 UART"},  {"14", "16850 UART"}, {"15", "RSA UART"}};
    const auto it = kNames.find(type);
    return it == kNames.end() ? "UART" : it->second;
}

// One tty of sysfs, or nullopt when it is no serial port to list.
std::optional<ListedPort> describe(const fs::path& tty_dir, const std::string& name,
                                   const std::map<std::string, std::string>& stable) {
    std::error_code ec;
    const fs::path device_link = tty_dir / "device";
    if (!fs::is_symlink(device_link, ec)) return std::nullopt;  // virtual consoles, ptmx
    const fs::path device = fs::canonical(device_link, ec);
    if (ec) return std::nullopt;

    ListedPort port;
    port.device = "/dev/" + name;
    const std::string subsystem = link_name(device / "subsystem");
    const std::string type = attribute(tty_dir, "type");
    if (subsystem == "usb-serial") {
        port.kind = PortKind::usb;
        add_usb_details(device.parent_path(), port);
    } else if (subsystem == "usb") {
        port.kind = PortKind::acm;
        add_usb_details(device, port);
    } else if (!type.empty()) {
        // A serial-core port: type 0 means no UART answered at its address.
        if (type == "0") return std::nullopt;
        port.kind = PortKind::uart;
        port.description = uart_text(type);
    } else {
        port.kind = PortKind::other;
        port.description = subsystem.empty() ? name : subsystem + " serial port";
    }
    if (const auto it = stable.find(name); it != stable.end()) port.stable_name = it->second;
    if (name.size() == 5 && name.starts_with("ttyS") && name[4] >= '0' && name[4] <= '3')
        port.com_name = "COM" + std::string(1, static_cast<char>(name[4] + 1));
    return port;
}

}  // namespace

namespace {
std::mutex g_root_mutex;
std::string g_root;
}  // namespace

void set_system_root(std::string root) {
    const std::lock_guard lock(g_root_mutex);
    g_root = std::move(root);
}

std::string system_root() {
    const std::lock_guard lock(g_root_mutex);
    return g_root;
}

std::optional<std::vector<ListedPort>> list_ports(const std::string& root) {
    try {
        const fs::path base = root.empty() ? fs::path("/") : fs::path(root);
        const fs::path class_tty = base / "sys/class/tty";
        std::error_code ec;
        fs::directory_iterator ttys(class_tty, ec);
        if (ec) {
            fail(ec.value(), "%s: cannot read: %s (is sysfs mounted?)", class_tty.c_str(),
                 errno_text(ec.value()));
            return std::nullopt;
        }
        // by-id first: its names survive a move to another USB socket.
        std::map<std::string, std::string> stable;
        add_links(base / "dev/serial/by-id", "/dev/serial/by-id/", stable);
        add_links(base / "dev/serial/by-path", "/dev/serial/by-path/", stable);

        const fs::path dev = base / "dev";
        std::vector<ListedPort> ports;
        for (; !ec && ttys != fs::directory_iterator(); ttys.increment(ec)) {
            const std::string name = ttys->path().filename().string();
            // Only nodes that exist can be opened; looked at, never opened.
            std::error_code missing;
            if (!fs::exists(fs::symlink_status(dev / name, missing))) continue;
            if (auto port = describe(ttys->path(), name, stable)) ports.push_back(std::move(*port));
        }
        std::sort(ports.begin(), ports.end(),
                  [](const ListedPort& a, const ListedPort& b) { return natural_less(a.device, b.device); });
        return ports;
    } catch (...) {
        fail(ENOMEM, "listing the serial ports: out of memory");
        return std::nullopt;
    }
}

}  // namespace kovra
