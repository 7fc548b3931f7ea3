#include "pty.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace kovra::test {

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
    cfmakeraw(&t);
    tcsetattr(slave_.get(), TCSANOW, &t);
}

void Pty::write_master(const std::vector<unsigned char>& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("write to pty master failed");
        done += static_cast<size_t>(n);
    }
}

static std::vector<unsigned char> read_until(int fd, size_t count, std::chrono::milliseconds wait,
                                             bool restart_on_data) {
    using clock = std::chrono::steady_clock;
    std::vector<unsigned char> out;
    auto deadline = clock::now() + wait;
    while (out.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        unsigned char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
        if (restart_on_data) deadline = clock::now() + wait;
    }
    return out;
}

std::vector<unsigned char> Pty::read_master(size_t count, std::chrono::milliseconds wait) const {
    return read_until(master_.get(), count, wait, false);
}

std::vector<unsigned char> Pty::drain_master(std::chrono::milliseconds quiet) const {
    return read_until(master_.get(), static_cast<size_t>(-1), quiet, true);
}

}  // namespace kovra::test
