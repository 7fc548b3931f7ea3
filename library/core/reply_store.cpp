#include "reply_store.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>

static_assert(kovra::ReplyStore::kPipeAtomic <= PIPE_BUF);

#include "port_io.h"

namespace kovra {

bool ReplyStore::pipe_has_room() const noexcept {
    // The write end is blocking: with a slot free, one write of at most
    // PIPE_BUF bytes from the single writer goes in at once and whole.
    pollfd p{write_fd_, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
}

bool ReplyStore::has_room(std::size_t length) const noexcept {
    std::lock_guard lock(mutex_);
    return held_.size() + length <= kHeldLimit;
}

bool ReplyStore::holding() const noexcept {
    std::lock_guard lock(mutex_);
    return !held_.empty();
}

std::size_t ReplyStore::held_bytes() const noexcept {
    std::lock_guard lock(mutex_);
    return held_.size();
}

bool ReplyStore::write_to_pipe(const unsigned char* payload, std::size_t length) noexcept {
    return write_all(write_fd_, payload, length);
}

bool ReplyStore::hold(const unsigned char* payload, std::size_t length) noexcept {
    try {
        held_.insert(held_.end(), payload, payload + length);
    } catch (const std::bad_alloc&) {
        return false;
    }
    flush_locked();
    return true;
}

void ReplyStore::flush() noexcept {
    std::lock_guard lock(mutex_);
    flush_locked();
}

void ReplyStore::flush_locked() noexcept {
    std::array<unsigned char, PIPE_BUF> chunk;
    while (!held_.empty() && pipe_has_room()) {
        const std::size_t n = std::min(chunk.size(), held_.size());
        std::copy_n(held_.begin(), n, chunk.begin());
        if (!write_all(write_fd_, chunk.data(), n)) return;
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

std::size_t ReplyStore::take(unsigned char* buffer, std::size_t capacity) noexcept {
    auto read_pipe = [&]() -> std::size_t {
        for (;;) {
            const ssize_t n = ::read(read_fd_, buffer, capacity);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n < 0 && errno == EINTR) continue;
            return 0;
        }
    };
    // The pipe holds the oldest bytes, so it is read without the lock: the
    // manager, which has just written a reply there and woken this thread,
    // may still hold it.
    if (const std::size_t n = read_pipe()) return n;
    std::lock_guard lock(mutex_);
    if (held_.empty()) return 0;
    // The manager may have moved held bytes into the pipe meanwhile.
    if (const std::size_t n = read_pipe()) return n;
    const std::size_t n = std::min(capacity, held_.size());
    std::copy_n(held_.begin(), n, buffer);
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

}  // namespace kovra
