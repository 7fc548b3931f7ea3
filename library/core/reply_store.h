// Decoded replies on their way to the application: the reply pipe, and
// behind it a queue in memory for what the pipe cannot take while the
// application leaves replies unread. The receiver never waits for the
// application; past the memory bound the manager answers new replies with
// NAK, so the printer keeps them and nothing acknowledged is dropped.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

namespace kovra {

class ReplyStore {
public:
    // Bytes held in memory beyond the pipe's own room.
    static constexpr std::size_t kHeldLimit = std::size_t{1} << 20;
    // PIPE_BUF on Linux: a write of at most this much goes in whole.
    static constexpr std::size_t kPipeAtomic = 4096;

    void attach(int read_fd, int write_fd) noexcept {
        read_fd_ = read_fd;
        write_fd_ = write_fd;
    }

    // Manager: whether a payload of `length` bytes can be accepted.
    bool has_room(std::size_t length) const noexcept;
    // Manager: takes the payload and calls `acknowledge()` once it is safe
    // to: before a write straight into the pipe (which cannot fail), after
    // the payload is stored in memory otherwise. False, with `acknowledge`
    // not called, only when memory ran out.
    template <class Acknowledge>
    bool accept(const unsigned char* payload, std::size_t length, Acknowledge&& acknowledge) noexcept;
    // Manager: moves held bytes into the pipe while it has room.
    void flush() noexcept;
    // Manager: whether bytes wait in memory for room in the pipe.
    bool holding() const noexcept;
    std::size_t held_bytes() const noexcept;

    // Any thread: up to `capacity` waiting bytes, oldest first; 0 when none.
    std::size_t take(unsigned char* buffer, std::size_t capacity) noexcept;

private:
    bool pipe_has_room() const noexcept;
    bool write_to_pipe(const unsigned char* payload, std::size_t length) noexcept;
    bool hold(const unsigned char* payload, std::size_t length) noexcept;
    void flush_locked() noexcept;

    int read_fd_ = -1;
    int write_fd_ = -1;
    mutable std::mutex mutex_;
    std::deque<unsigned char> held_;
};

template <class Acknowledge>
bool ReplyStore::accept(const unsigned char* payload, std::size_t length,
                        Acknowledge&& acknowledge) noexcept {
    std::lock_guard lock(mutex_);
    // Straight into the pipe while nothing older waits in memory.
    if (held_.empty() && length <= kPipeAtomic && pipe_has_room()) {
        acknowledge();
        return write_to_pipe(payload, length);
    }
    if (!hold(payload, length)) return false;
    acknowledge();
    return true;
}

}  // namespace kovra
