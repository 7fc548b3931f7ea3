/* SPDX-License-Identifier: MIT */
// Opening a serial port for the library: exclusively (flock), and only when
// it is a terminal. Set-up, direct access and detection all open ports here.
#pragma once

#include "base/unique_fd.h"

namespace kovra {

// Opens `device` read-write, non-blocking, without making it the
// controlling terminal (plus `extra_flags`, e.g. O_CLOEXEC), takes
// flock(LOCK_EX | LOCK_NB) on it and checks that it is a terminal. On
// failure records the reason (errno ENOENT, EACCES, EBUSY, ENOTTY, ...) and
// returns an invalid descriptor.
UniqueFd open_exclusive_port(const char* device, int extra_flags) noexcept;

// TIOCEXCL on `fd`, where the kernel ends it with the last close of the
// device: true when set (undo with TIOCNXCL). Not on a pseudo-terminal,
// whose state lives as long as its master: an owner that was killed could
// not clear it, and every later non-root open would fail with EBUSY. There
// the flock lock alone keeps other users of the library out.
bool claim_exclusive_use(int fd) noexcept;

}  // namespace kovra
