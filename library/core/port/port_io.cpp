// SPDX-License-Identifier: MIT
#include "port/port_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace kovra {

// Writes whole buffers to a descriptor, and waits on one together with an optional stop
// descriptor. Both wait_for overloads loop over wait_ms, which makes a single poll call;
// write_all_until writes first and waits only on EAGAIN. write_all never waits that way: EAGAIN
// ends it with false, perhaps after part of the data went out.
bool write_all(int fd, const unsigned char* data, std::size_t size) noexcept {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;  // SIGIO has no SA_RESTART
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

WaitResult wait_ms(int fd, short events, int stop_fd, int timeout_ms) noexcept {
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {fd, events, 0}};
    const nfds_t count = stop_fd >= 0 ? 2 : 1;
    // A negative stop_fd leaves slot 0 out of the poll.
    pollfd* first = stop_fd >= 0 ? fds : fds + 1;
    const int r = ::poll(first, count, timeout_ms);
    // EINTR is passed off as a timeout, so callers must check their own deadline before believing
    // it.
    if (r < 0) return errno == EINTR ? WaitResult::TimedOut : WaitResult::Failed;
    if (r == 0) return WaitResult::TimedOut;
    // Tested first, so a stop wins when both descriptors are ready.
    if (stop_fd >= 0 && (fds[0].revents & POLLIN)) return WaitResult::Stopped;
    if (fds[1].revents & POLLNVAL) return WaitResult::Failed;
    return WaitResult::Ready;  // POLLHUP/POLLERR too: the next call reports it
}

}  // namespace

WaitResult wait_for(int fd, short events, int stop_fd,
                    std::chrono::steady_clock::time_point deadline) noexcept {
    using namespace std::chrono;
    for (;;) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        // Round up so that a wait never ends before its deadline.
        const auto left_ms = left < 0 ? 0 : left + 1;
        // The cap keeps the value within int: a 150 s wait becomes polls of 60, 60 and about 30 s.
        const int chunk = left_ms > 60'000 ? 60'000 : static_cast<int>(left_ms);
        const WaitResult r = wait_ms(fd, events, stop_fd, chunk);
        if (r != WaitResult::TimedOut) return r;
        if (steady_clock::now() >= deadline) return WaitResult::TimedOut;
    }
}

bool write_all_until(int fd, const unsigned char* data, std::size_t size, int stop_fd) noexcept {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return false;
        // stop_fd is looked at only here, so data the line takes without blocking goes out even
        // after a stop.
        const WaitResult w = wait_for(fd, POLLOUT, stop_fd);
        if (w == WaitResult::Stopped) {
            errno = ECANCELED;
            return false;
        }
        if (w == WaitResult::Failed) {
            // POLLNVAL also ends here, and poll sets no errno for it.
            errno = EIO;
            return false;
        }
    }
    return true;
}

WaitResult wait_for(int fd, short events, int stop_fd) noexcept {
    for (;;) {
        const WaitResult r = wait_ms(fd, events, stop_fd, -1);
        if (r != WaitResult::TimedOut) return r;  // TimedOut here only means EINTR
    }
}

}  // namespace kovra
