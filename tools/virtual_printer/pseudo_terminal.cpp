#include "pseudo_terminal.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kovra::vp {
namespace {

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("cannot open a pseudo-terminal: ") + what + ": " +
                             std::strerror(errno));
}

}  // namespace

PseudoTerminal open_pseudo_terminal() {
    PseudoTerminal pty;
    pty.master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!pty.master) fail("posix_openpt");
    if (grantpt(pty.master.get()) != 0) fail("grantpt");
    if (unlockpt(pty.master.get()) != 0) fail("unlockpt");
    char name[128];
    if (ptsname_r(pty.master.get(), name, sizeof name) != 0) fail("ptsname");
    pty.slave_path = name;
    pty.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!pty.slave) fail(name);
    // Raw until the host sets its own: no echo, no line editing, no CR/LF
    // translation of frame bytes.
    termios t{};
    if (tcgetattr(pty.slave.get(), &t) != 0) fail("tcgetattr");
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(pty.slave.get(), TCSANOW, &t) != 0) fail("tcsetattr");
    return pty;
}

speed_t line_speed(const PseudoTerminal& pty) {
    termios t{};
    if (tcgetattr(pty.slave.get(), &t) != 0) return B0;
    return cfgetospeed(&t);
}

}  // namespace kovra::vp
