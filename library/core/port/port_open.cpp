// SPDX-License-Identifier: MIT
#include "port/port_open.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "base/last_error.h"
#include "base/path_text.h"

namespace kovra {
namespace {

void fail_open(const char* device, int error_number) noexcept {
    const std::string shown = shown_path(device);
    const char* path = shown.c_str();
    switch (error_number) {
        case ENOENT:
            fail(ENOENT, "%s: no such device (is it plugged in, and is the path right?)", path);
            return;
        case EACCES:
        case EPERM:
            fail(EACCES, "%s: permission denied (is the user in the 'dialout' group?)", path);
            return;
        case EBUSY:
            fail(EBUSY, "%s: in use by another process", path);
            return;
        default:
            fail(error_number, "%s: cannot open: %s", path, errno_text(error_number));
    }
}

// Character-device majors of pseudo-terminals (Linux devices.txt): the old
// BSD masters and slaves, /dev/ptmx, and the Unix98 masters and slaves.
bool is_pseudo_terminal(int fd) noexcept {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned dev_major = major(st.st_rdev);
    const unsigned dev_minor = minor(st.st_rdev);
    return dev_major == 2 || dev_major == 3 || (dev_major == 5 && dev_minor == 2) ||
           (dev_major >= 128 && dev_major <= 143);
}

}  // namespace

bool claim_exclusive_use(int fd) noexcept {
    if (is_pseudo_terminal(fd)) return false;
    return ::ioctl(fd, TIOCEXCL) == 0;
}

UniqueFd open_exclusive_port(const char* device, int extra_flags) noexcept {
    if (device == nullptr || device[0] == '\0') {
        fail(ENOENT, "no device path given");
        return UniqueFd();
    }
    UniqueFd fd(::open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | extra_flags));
    if (!fd) {
        fail_open(device, errno);
        return UniqueFd();
    }
    // Checked before the lock, so that a typo naming a file never takes it.
    if (!::isatty(fd.get())) {
        fail(ENOTTY, "%s: not a terminal (check the device path)", shown_path(device).c_str());
        return UniqueFd();
    }
    // The lock belongs to this open file description: it goes with the last
    // descriptor that refers to it, whoever closes it.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            fail_open(device, EBUSY);
        } else {
            const int error_number = errno;
            fail(error_number, "%s: cannot lock: %s", shown_path(device).c_str(), errno_text(error_number));
        }
        return UniqueFd();
    }
    return fd;
}

}  // namespace kovra
