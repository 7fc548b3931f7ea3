/* SPDX-License-Identifier: MIT */
// The file that KOVRA_TRACE names. The trace holds every payload (amounts,
// tax numbers), so it goes only where no other user can read it or steer it:
// never through a symbolic link, and into an existing file or FIFO only when
// it is the effective user's own and closed to group and others.
#pragma once

#include "base/unique_fd.h"

namespace kovra {

// Opens `path` for appending (created 0600), non-blocking. When it cannot
// or must not be used, says why in one line on standard error (the user
// asked for a trace) and returns an invalid descriptor.
UniqueFd open_trace_file(const char* path) noexcept;

}  // namespace kovra
