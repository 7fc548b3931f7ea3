#include "port_open.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "last_error.h"
#include "path_text.h"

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

}  // namespace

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
