// SPDX-License-Identifier: MIT
#include "trace.h"

#include <unistd.h>

#include <utility>

#include "trace/trace_line.h"

namespace kovra::vp {

std::string hex_bytes(const Bytes& bytes) { return kovra::trace_hex(bytes); }

Trace::Trace(std::function<void(const std::string&)> sink)
    : sink_(std::move(sink)), start_(std::chrono::steady_clock::now()) {}

std::string Trace::stamp() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
    std::string wall;
    // Only the first stamp carries the wall clock, and taking it clears the flag, so call this
    // exactly once per emitted line.
    if (first_) wall = kovra::trace_wall_clock();
    first_ = false;
    return kovra::trace_head(ms, static_cast<long>(::getpid()), wall);
}

void Trace::transfer(std::string_view direction, const Bytes& bytes, std::string_view note) const {
    if (!sink_) return;
    sink_(kovra::transfer_line(stamp(), direction, bytes, note));
}

void Trace::note(std::string_view text) const {
    if (!sink_) return;
    sink_(kovra::event_line(stamp(), text));
}

}  // namespace kovra::vp
