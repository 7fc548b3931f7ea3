// SPDX-License-Identifier: MIT
#include "trace/trace_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/last_error.h"

namespace kovra {
namespace {

// One line, and only if standard error takes it at once: a diagnostic must
// not hold up the set-up.
void say_no_trace(const char* path, const char* why) noexcept {
    char line[512];
    const int n = std::snprintf(line, sizeof line, "libkovra: no wire trace: %s: %s\n", path, why);
    if (n <= 0) return;
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&out, 1, 0) != 1 || !(out.revents & POLLOUT)) return;
    (void)!::write(STDERR_FILENO, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

}  // namespace

UniqueFd open_trace_file(const char* path) noexcept {
    // A FIFO without a reader refuses at once (ENXIO) instead of blocking.
    UniqueFd fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                       0600));
    if (!fd) {
        const int error = errno;
        say_no_trace(path, error == ELOOP ? "it is a symbolic link (name the file itself)" : errno_text(error));
        return fd;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        say_no_trace(path, errno_text(errno));
        return UniqueFd();
    }
    // Devices (a terminal, /dev/null) store nothing another user could read later.
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return fd;
    char why[160];
    if (st.st_uid != geteuid()) {
        std::snprintf(why, sizeof why, "it belongs to another user (uid %u)", static_cast<unsigned>(st.st_uid));
    } else if ((st.st_mode & 066) != 0) {
        std::snprintf(why, sizeof why, "group or others may read or write it (mode %04o; chmod 600 it)",
                      static_cast<unsigned>(st.st_mode & 07777));
    } else {
        return fd;
    }
    say_no_trace(path, why);
    return UniqueFd();
}

}  // namespace kovra
