#include "host_line.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

void HostLine::write(const Bytes& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            pollfd p{fd_.get(), POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            throw std::runtime_error("write to the printer failed");
        }
    }
}

namespace {

// Reads into `out` until `enough` says so or `wait` passes (restarted by
// every byte when `quiet` is set).
template <typename Enough>
void read_until(int fd, Bytes& out, std::chrono::milliseconds wait, bool quiet, Enough enough) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + wait;
    while (!enough(out)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        unsigned char buf[1];
        const ssize_t n = ::read(fd, buf, sizeof buf);  // one at a time: never past a frame
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
        out.push_back(buf[0]);
        if (quiet) deadline = Clock::now() + wait;
    }
}

}  // namespace

Bytes HostLine::read(size_t count, std::chrono::milliseconds wait) const {
    Bytes out;
    read_until(fd_.get(), out, wait, false, [count](const Bytes& b) { return b.size() >= count; });
    return out;
}

Bytes HostLine::read_frame(std::chrono::milliseconds wait) const {
    Bytes out;
    // Replies never hold a raw ETX before their end, so the first ETX after
    // the STX is the one before the checksum.
    read_until(fd_.get(), out, wait, false, [](const Bytes& b) {
        const auto stx = std::find(b.begin(), b.end(), KOVRA_STX);
        if (stx == b.end()) return false;
        const auto etx = std::find(stx, b.end(), KOVRA_ETX);
        return etx != b.end() && etx + 1 != b.end();
    });
    return out;
}

Bytes HostLine::drain(std::chrono::milliseconds quiet) const {
    Bytes out;
    read_until(fd_.get(), out, quiet, true, [](const Bytes&) { return false; });
    return out;
}

Bytes frame_of(const Bytes& payload) {
    int n = 0;
    unsigned char* f = format_command(payload.data(), static_cast<int>(payload.size()), &n);
    if (f == nullptr) throw std::runtime_error("payload does not fit a frame");
    Bytes out(f, f + n);
    std::free(f);
    return out;
}

Bytes payload_of(const Bytes& frame) {
    Bytes buf(LINK_BUFFER_SIZE, 0);
    if (frame.size() > buf.size()) return {};
    std::copy(frame.begin(), frame.end(), buf.begin());
    const int n = unformat_command(buf.data(), static_cast<int>(frame.size()));
    buf.resize(static_cast<size_t>(std::max(n, 0)));
    return buf;
}

std::string hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char b : bytes) {
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

}  // namespace kovra::test
