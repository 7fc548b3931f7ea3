/* SPDX-License-Identifier: MIT */
// Decoded replies on their way to the application: the reply pipe, and
// behind it a queue in memory for what the pipe cannot take while the
// application leaves replies unread. The receiver never waits for the
// application; past the memory bound the manager answers new replies with
// NAK, so the printer keeps them and nothing acknowledged is dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace kovra {

class ReplyStore {
public:
    // Bytes held in memory beyond the pipe's own room.
    static constexpr std::size_t kHeldLimit = std::size_t{1} << 20;
    // PIPE_BUF on Linux: a write of at most this much goes in whole.
    static constexpr std::size_t kPipeAtomic = 4096;

    // The read end is non-blocking; the write end may be either.
    void attach(int read_fd, int write_fd, bool write_nonblocking) noexcept {
        read_fd_ = read_fd;
        write_fd_ = write_fd;
        write_nonblocking_ = write_nonblocking;
    }

    // Manager: whether a payload of `length` bytes can be accepted.
    bool has_room(std::size_t length) const noexcept;
    // Manager: takes the payload and calls `acknowledge()`, with no lock
    // held, once it is safe to, before the payload becomes fetchable. Memory for the payload is
    // set aside first, so that a full pipe cannot lose it after the ACK.
    // False, with `acknowledge` not called, only when memory ran out.
    template <class Acknowledge>
    bool accept(const unsigned char* payload, std::size_t length, Acknowledge&& acknowledge) noexcept;
    // Manager: moves held bytes into the pipe while it has room.
    void flush() noexcept;
    // Manager: whether bytes wait in memory for room in the pipe.
    bool holding() const noexcept;
    std::size_t held_bytes() const noexcept;

    // Any thread: up to `capacity` waiting bytes, oldest first; 0 when none.
    std::size_t take(unsigned char* buffer, std::size_t capacity) noexcept;
    // Any thread: whether the pipe likely holds bytes the manager put there.
    // A hint only: the application may read the pipe itself.
    bool likely_in_pipe() const noexcept { return in_pipe_.load(std::memory_order_relaxed) > 0; }

private:
    bool set_aside(std::size_t length) noexcept;
    bool pipe_has_room() const noexcept;
    std::size_t write_to_pipe(const unsigned char* payload, std::size_t length) noexcept;
    void hold(const unsigned char* payload, std::size_t length) noexcept;
    void flush_locked() noexcept;
    std::size_t held_locked() const noexcept { return held_.size() - head_; }
    void consume_locked(std::size_t n) noexcept;
    void count_taken(std::size_t n) noexcept;

    int read_fd_ = -1;
    int write_fd_ = -1;
    bool write_nonblocking_ = false;
    mutable std::mutex mutex_;
    // Held bytes are held_[head_, end); the front is dropped when room runs short.
    std::vector<unsigned char> held_;
    std::size_t head_ = 0;
    // Bytes written to the pipe and not yet taken through take(); never
    // below 0, and back to 0 when a read finds the pipe empty.
    std::atomic<std::size_t> in_pipe_{0};
};

template <class Acknowledge>
bool ReplyStore::accept(const unsigned char* payload, std::size_t length,
                        Acknowledge&& acknowledge) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (!set_aside(length)) return false;
    }
    // With no lock held: a fetch never waits for the line. The room set aside
    // stays: only the manager adds to the store.
    acknowledge();
    std::lock_guard lock(mutex_);
    // Straight into the pipe while nothing older waits in memory; what it
    // cannot take waits in the room set aside.
    const std::size_t written = held_locked() == 0 ? write_to_pipe(payload, length) : 0;
    hold(payload + written, length - written);
    return true;
}

}  // namespace kovra
