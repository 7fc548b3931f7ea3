/* SPDX-License-Identifier: MIT */
// Opening a port by its index, as direct access and detection do.
#pragma once

#include "base/unique_fd.h"

namespace kovra {

// Port index 0-5 at speed index 0-4, exclusive, raw (IGNPAR|ICRNL),
// non-blocking, plus `extra_flags` (O_CLOEXEC). Invalid (reason recorded)
// on any failure.
UniqueFd open_port_index(int port_index, int speed_index, int extra_flags) noexcept;

}  // namespace kovra
