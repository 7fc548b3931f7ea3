/* SPDX-License-Identifier: MIT */
// The link's writes to the line: frames of the sends and the manager's
// answer bytes, each whole and in the order they were queued. No lock is
// held while a write waits for the line: bytes are queued under a short
// lock, and one thread at a time, the writer of the moment, writes out the
// queue. While the printer's line stops taking bytes (flow control, a
// stalled adapter), only the threads that need their own bytes out wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

namespace kovra {

class LineWriter {
public:
    // The line's non-blocking descriptor; set before the link's threads start.
    void attach(int fd) noexcept { fd_ = fd; }

    // Manager: queues one answer byte and writes the queue unless another
    // thread is writing it (that thread then writes this byte too). Waits
    // for room only while it is the writer; `stop_fd` ends that wait.
    void answer(unsigned char byte, int stop_fd) noexcept;

    // Send: waits for its turn (no other writer, or `ended()`), then writes
    // the frame and whatever is queued behind it. False with errno set when
    // the line failed, or ECANCELED once `stop_fd` is readable or `ended()`.
    template <class Ended>
    bool frame(std::span<const unsigned char> bytes, int stop_fd, Ended&& ended) noexcept;

    // Wakes a send waiting for its turn (the link is ending).
    void wake() noexcept;

private:
    // With the lock held and this thread the writer: writes the queue out,
    // taking the lock only between writes. False (errno) when it stopped
    // with bytes left, which are then dropped.
    bool write_queue(std::unique_lock<std::mutex>& lock, int stop_fd) noexcept;
    bool queue(std::span<const unsigned char> bytes) noexcept;

    int fd_ = -1;
    std::mutex mutex_;
    std::condition_variable turn_;
    std::vector<unsigned char> queued_;
    bool writing_ = false;
};

template <class Ended>
bool LineWriter::frame(std::span<const unsigned char> bytes, int stop_fd, Ended&& ended) noexcept {
    std::unique_lock lock(mutex_);
    turn_.wait(lock, [&] { return !writing_ || ended(); });
    if (writing_) {
        errno = ECANCELED;
        return false;
    }
    if (!queue(bytes)) return false;
    writing_ = true;
    return write_queue(lock, stop_fd);
}

}  // namespace kovra
