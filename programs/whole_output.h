/* SPDX-License-Identifier: MIT */
// Every text the programs print leaves whole, through write(2). stdio is not
// used for it: a write that a signal cuts short makes stdio drop what it had
// buffered, and with it lines.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>

namespace kovra::programs {

// Writes all of `text` to `fd`: resumes after EINTR and short writes, and
// waits for room when `fd` is non-blocking. False when the descriptor fails
// otherwise (the reader went away, for example).
inline bool write_whole(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd room{fd, POLLOUT, 0};
            (void)::poll(&room, 1, -1);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

// One text at a time per process, so that texts printed from two threads
// never interleave, even when a write is cut short.
inline void write_serialised(int fd, std::string_view text) {
    static std::mutex one_at_a_time;
    const std::scoped_lock lock(one_at_a_time);
    // Nothing useful is left to do when standard output or error is gone.
    (void)write_whole(fd, text);
}

// Standard output: the programs' Portuguese texts, exactly as given.
inline void print(std::string_view text) { write_serialised(STDOUT_FILENO, text); }

// Standard error: one English line, "program: text".
inline void tell(std::string_view program, std::string_view text) {
    std::string line(program);
    line += ": ";
    line += text;
    line += '\n';
    write_serialised(STDERR_FILENO, line);
}

}  // namespace kovra::programs
