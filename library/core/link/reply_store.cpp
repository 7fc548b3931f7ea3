// SPDX-License-Identifier: MIT
#include "link/reply_store.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

static_assert(kovra::ReplyStore::kPipeAtomic <= PIPE_BUF);

namespace kovra {

bool ReplyStore::has_room(std::size_t length) const noexcept {
    std::lock_guard lock(mutex_);
    return held_locked() + length <= kHeldLimit;
}

bool ReplyStore::holding() const noexcept {
    std::lock_guard lock(mutex_);
    return held_locked() != 0;
}

std::size_t ReplyStore::held_bytes() const noexcept {
    std::lock_guard lock(mutex_);
    return held_locked();
}

bool ReplyStore::set_aside(std::size_t length) noexcept {
    if (held_.capacity() - held_.size() >= length) return true;
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
    if (held_.capacity() - held_.size() >= length) return true;
    try {
        held_.reserve(std::max({held_.capacity() * 2, held_.size() + length, std::size_t{PIPE_BUF}}));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool ReplyStore::pipe_has_room() const noexcept {
    // With a slot free, a write of at most PIPE_BUF bytes goes in at once.
    pollfd p{write_fd_, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
}

// A write of at most PIPE_BUF bytes goes in whole or not at all, so the
// pipe never holds part of a chunk whose rest waits in memory.
std::size_t ReplyStore::write_to_pipe(const unsigned char* payload, std::size_t length) noexcept {
    std::size_t done = 0;
    while (done < length) {
        if (!write_nonblocking_ && !pipe_has_room()) break;
        const std::size_t n = std::min(length - done, kPipeAtomic);
        const ssize_t w = ::write(write_fd_, payload + done, n);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        break;  // full (EAGAIN): the rest waits in memory
    }
    if (done > 0) in_pipe_.fetch_add(done, std::memory_order_relaxed);
    return done;
}

void ReplyStore::count_taken(std::size_t n) noexcept {
    std::size_t seen = in_pipe_.load(std::memory_order_relaxed);
    while (seen > 0 && !in_pipe_.compare_exchange_weak(seen, n == 0 || n > seen ? 0 : seen - n,
                                                      std::memory_order_relaxed)) {
    }
}

// Within the room set aside: no allocation.
void ReplyStore::hold(const unsigned char* payload, std::size_t length) noexcept {
    held_.insert(held_.end(), payload, payload + length);
}

void ReplyStore::consume_locked(std::size_t n) noexcept {
    head_ += n;
    if (head_ == held_.size()) {
        held_.clear();
        head_ = 0;
    }
}

void ReplyStore::flush() noexcept {
    std::lock_guard lock(mutex_);
    flush_locked();
}

void ReplyStore::flush_locked() noexcept {
    if (held_locked() == 0) return;
    consume_locked(write_to_pipe(held_.data() + head_, held_locked()));
}

std::size_t ReplyStore::take(unsigned char* buffer, std::size_t capacity) noexcept {
    auto read_pipe = [&]() -> std::size_t {
        for (;;) {
            const ssize_t n = ::read(read_fd_, buffer, capacity);
            if (n < 0 && errno == EINTR) continue;
            // An empty pipe (n == 0 counts as that too) clears the hint.
            const std::size_t taken = n > 0 ? static_cast<std::size_t>(n) : 0;
            count_taken(taken);
            return taken;
        }
    };
    // The pipe holds the oldest bytes, so it is read without the lock: the
    // manager, which has just written a reply there and woken this thread,
    // may still hold it.
    if (const std::size_t n = read_pipe()) return n;
    std::lock_guard lock(mutex_);
    if (held_locked() == 0) return 0;
    // The manager may have moved held bytes into the pipe meanwhile.
    if (const std::size_t n = read_pipe()) return n;
    const std::size_t n = std::min(capacity, held_locked());
    std::copy_n(held_.begin() + static_cast<std::ptrdiff_t>(head_), n, buffer);
    consume_locked(n);
    return n;
}

}  // namespace kovra
