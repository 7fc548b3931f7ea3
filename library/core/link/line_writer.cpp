// SPDX-License-Identifier: MIT
#include "link/line_writer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "kovra.h"
#include "port/port_io.h"

namespace kovra {

bool LineWriter::queue(std::span<const unsigned char> bytes) noexcept {
    try {
        queued_.insert(queued_.end(), bytes.begin(), bytes.end());
    } catch (...) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

void LineWriter::answer(unsigned char byte, int stop_fd) noexcept {
    std::unique_lock lock(mutex_);
    if (!queue({&byte, 1}) || writing_) return;
    writing_ = true;
    (void)write_queue(lock, stop_fd);
}

void LineWriter::wake() noexcept {
    { const std::lock_guard lock(mutex_); }
    turn_.notify_all();
}

bool LineWriter::write_queue(std::unique_lock<std::mutex>& lock, int stop_fd) noexcept {
    // A frame, an answer behind it: one chunk holds the largest frame.
    std::array<unsigned char, LINK_BUFFER_SIZE + 16> chunk;
    std::size_t done = 0;  // of queued_
    int error_number = 0;
    while (done < queued_.size()) {
        const std::size_t n = std::min(chunk.size(), queued_.size() - done);
        std::memcpy(chunk.data(), queued_.data() + done, n);
        lock.unlock();
        const bool written = write_all_until(fd_, chunk.data(), n, stop_fd);
        const int saved = errno;
        lock.lock();
        if (!written) {
            error_number = saved;
            break;
        }
        done += n;
    }
    // What could not go out is dropped: a link whose line failed or that
    // ends writes nothing more of it.
    queued_.clear();
    writing_ = false;
    lock.unlock();
    turn_.notify_all();
    if (error_number == 0) return true;
    errno = error_number;
    return false;
}

}  // namespace kovra
