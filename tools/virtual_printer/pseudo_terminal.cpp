// SPDX-License-Identifier: MIT
#include "pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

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
    // On Linux the master's termios requests reach the slave's settings, so
    // this works while the printer has no slave descriptor of its own.
    termios t{};
    if (tcgetattr(pty.master.get(), &t) != 0) return B0;
    return cfgetospeed(&t);
}

bool write_to_host(const PseudoTerminal& pty, const std::vector<unsigned char>& bytes, int stop_fd,
                   std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(pty.master.get(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fds[2] = {{pty.master.get(), POLLOUT, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) return false;
        if (fds[1].revents & POLLIN) return false;
    }
    return true;
}

void wait_until_taken(const PseudoTerminal& pty, int stop_fd, std::chrono::milliseconds limit) {
    // Nothing signals that the host took the bytes, so look at the slave's
    // input queue every few milliseconds. The kernel moves bytes from the
    // master to that queue a little later than the write, hence the grace
    // before the first look.
    constexpr int kGraceMs = 50;
    pollfd stop{stop_fd, POLLIN, 0};
    if (::poll(&stop, 1, kGraceMs) > 0) return;
    UniqueFd own;
    int slave = pty.slave.get();
    if (slave < 0) {
        own.reset(::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        slave = own.get();
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int waiting = 0;
        if (ioctl(slave, TIOCINQ, &waiting) != 0 || waiting == 0) return;
        if (::poll(&stop, 1, 5) > 0) return;
    }
}

LineWait wait_for_host(const PseudoTerminal& pty, int stop_fd, int timeout_ms,
                        std::vector<unsigned char>& out) {
    pollfd fds[2] = {{pty.master.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) < 0)
        return errno == EINTR ? LineWait::timed_out : LineWait::poll_failed;
    if (fds[1].revents & POLLIN) return LineWait::stopped;
    if (fds[0].revents & POLLIN) {
        out.resize(4096);
        const ssize_t n = ::read(pty.master.get(), out.data(), out.size());
        if (n > 0) {
            out.resize(static_cast<size_t>(n));
            return LineWait::bytes;
        }
        out.clear();
        // EIO: no slave descriptor is open (the host closed the line).
        if (n < 0 && errno == EIO) return LineWait::hung_up;
        // A dead line is an end, not something to spin on.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) return LineWait::closed;
        return LineWait::timed_out;
    }
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return LineWait::hung_up;
    return LineWait::timed_out;
}

const char* ending_note(LineWait event) {
    switch (event) {
        case LineWait::poll_failed: return "poll failed; stopping";
        case LineWait::closed: return "line closed; stopping";
        case LineWait::hung_up: return "line hung up; stopping";
        default: return "";
    }
}

}  // namespace kovra::vp
