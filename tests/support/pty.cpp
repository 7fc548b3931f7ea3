// SPDX-License-Identifier: MIT
#include "pty.h"

#include "line_bytes.h"

#include <fcntl.h>
#include <termios.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace kovra::test {

// Opens a master and slave pair in raw mode, keeps both ends open in the object, and passes the
// master to write_all and read_until for the transfers.
Pty::Pty() {
    master_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_ || grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0)
        throw std::runtime_error("cannot open a pseudo-terminal");
    char name[128];
    if (ptsname_r(master_.get(), name, sizeof name) != 0) throw std::runtime_error("ptsname");
    slave_path_ = name;
    slave_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave_) throw std::runtime_error("cannot open the pty slave");
    termios t{};
    tcgetattr(slave_.get(), &t);
    // Without raw mode the terminal would alter binary data, for instance turning an 0A from the
    // slave into 0D 0A.
    cfmakeraw(&t);
    tcsetattr(slave_.get(), TCSANOW, &t);
}

void Pty::write_master(const std::vector<unsigned char>& bytes) const { write_all(master_.get(), bytes); }

std::vector<unsigned char> Pty::read_master(size_t count, std::chrono::milliseconds wait) const {
    Bytes out;
    // May return more than count bytes, as one read takes up to 4096.
    read_until(master_.get(), out, wait, false, 4096, [count](const Bytes& b) { return b.size() >= count; });
    return out;
}

std::vector<unsigned char> Pty::drain_master(std::chrono::milliseconds quiet) const {
    Bytes out;
    // Never enough, so only silence, the line's end or an error stops the reading.
    read_until(master_.get(), out, quiet, true, 4096, [](const Bytes&) { return false; });
    return out;
}

}  // namespace kovra::test
