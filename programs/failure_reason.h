/* SPDX-License-Identifier: MIT */
// Why the last library call failed, for standard error. Read it at once
// after the call: the next call on this thread may replace it.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "kovra.h"

namespace kovra::programs {

inline std::string failure_reason() {
    const int error_number = errno;
    const char* reason = KOVRA_UltimoErro();
    if (reason != nullptr && reason[0] != '\0') return reason;
    // A library without a recorded reason still leaves errno.
    return error_number != 0 ? std::strerror(error_number) : "no reason given";
}

}  // namespace kovra::programs
