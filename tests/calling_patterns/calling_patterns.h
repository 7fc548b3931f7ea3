/* SPDX-License-Identifier: MIT */
// What the calling-pattern tests share: a scripted printer on the line, and
// how long a call took.
#pragma once

#include <chrono>
#include <cstring>

#include "kovra.h"
#include "line_bytes.h"
#include "pty.h"
#include "scripted_printer.h"

namespace kovra::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline Bytes text_bytes(const char* text) { return Bytes(text, text + std::strlen(text)); }

// Milliseconds that `f` took.
template <class F>
long long elapsed_ms(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace kovra::test
