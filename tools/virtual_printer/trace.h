/* SPDX-License-Identifier: MIT */
// The --trace log: one line per transfer, "12.345 [4711] host>printer 02 2A
// 34 36 03 99  frame[2A 34 36]": seconds since the printer started and its
// process id; the first line also names the wall clock (trace_line.h).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "options.h"

namespace kovra::vp {

std::string hex_bytes(const Bytes& bytes);

class Trace {
public:
    explicit Trace(std::function<void(const std::string&)> sink);
    bool enabled() const { return static_cast<bool>(sink_); }
    // Bytes that crossed the line, with what they mean beside them.
    void transfer(std::string_view direction, const Bytes& bytes, std::string_view note) const;
    // Something that happened without bytes (a time-out, a give-up).
    void note(std::string_view text) const;

private:
    std::string stamp() const;

    std::function<void(const std::string&)> sink_;
    std::chrono::steady_clock::time_point start_;
    mutable bool first_ = true;  // used on the serving thread only
};

}  // namespace kovra::vp
