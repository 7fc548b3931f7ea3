// SPDX-License-Identifier: MIT
#include "host_line.h"

#include <fcntl.h>

#include <algorithm>
#include <stdexcept>

#include "kovra.h"

namespace kovra::test {

HostLine::HostLine(const std::string& path, speed_t speed) {
    fd_.reset(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd_) throw std::runtime_error("cannot open " + path);
    set_speed(speed);
}

void HostLine::set_speed(speed_t speed) const {
    termios t{};
    if (tcgetattr(fd_.get(), &t) != 0) throw std::runtime_error("tcgetattr");
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (tcsetattr(fd_.get(), TCSANOW, &t) != 0) throw std::runtime_error("tcsetattr");
}

void HostLine::write(const Bytes& bytes) const { write_all(fd_.get(), bytes); }

Bytes HostLine::read(size_t count, std::chrono::milliseconds wait) const {
    Bytes out;
    read_until(fd_.get(), out, wait, false, 1, [count](const Bytes& b) { return b.size() >= count; });
    return out;
}

Bytes HostLine::read_frame(std::chrono::milliseconds wait) const {
    Bytes out;
    // Replies never hold a raw ETX before their end, so the first ETX after
    // the STX is the one before the checksum. One byte at a time: never
    // past the frame.
    read_until(fd_.get(), out, wait, false, 1, [](const Bytes& b) {
        const auto stx = std::find(b.begin(), b.end(), KOVRA_STX);
        if (stx == b.end()) return false;
        const auto etx = std::find(stx, b.end(), KOVRA_ETX);
        return etx != b.end() && etx + 1 != b.end();
    });
    return out;
}

Bytes HostLine::drain(std::chrono::milliseconds quiet) const {
    Bytes out;
    read_until(fd_.get(), out, quiet, true, 1, [](const Bytes&) { return false; });
    return out;
}

}  // namespace kovra::test
