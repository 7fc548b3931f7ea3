// SPDX-License-Identifier: MIT
#include "line_bytes.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "kovra.h"

namespace kovra::test {

// Turns payloads into the library's frames and back, and moves raw bytes over a descriptor in
// loops that ride out EINTR and EAGAIN. The frame helpers call the library's C encoder and decoder
// and hand back vectors. Writing throws on failure, whereas reading just returns, so a caller must
// look at the collected bytes to learn whether enough came.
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
    // Decoding works on the copy in buf, and the result is its first n bytes; a count of zero or
    // less gives an empty vector.
    const int n = unformat_command(buf.data(), static_cast<int>(frame.size()));
    buf.resize(static_cast<size_t>(std::max(n, 0)));
    return buf;
}

std::string hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char b : bytes) {
        if (!s.empty()) s += ' ';
        // High nibble first: 0x2A gives 2, then 10, hence "2A".
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

void write_all(int fd, const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, 100);
        } else {
            throw std::runtime_error("write to the test line failed");
        }
    }
}

void read_until(int fd, Bytes& out, std::chrono::milliseconds wait, bool quiet, std::size_t chunk,
                const std::function<bool(const Bytes&)>& enough) {
    using Clock = std::chrono::steady_clock;
    // At least one byte, since a read of size 0 returns 0 and would end the loop as if the line
    // had closed.
    std::vector<unsigned char> buf(std::max<std::size_t>(chunk, 1));
    auto deadline = Clock::now() + wait;
    while (!enough(out)) {
        // Less than a whole millisecond left truncates to 0 and counts as expired.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
        if (quiet) deadline = Clock::now() + wait;
    }
}

}  // namespace kovra::test
