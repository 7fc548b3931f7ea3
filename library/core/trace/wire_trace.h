/* SPDX-License-Identifier: MIT */
// The wire trace that KOVRA_TRACE switches on: a line for every chunk read
// from or written to the port, and for every event of the link, laid out like
// virtual_printer --trace so that the two logs read side by side:
//   12.340 [4711] 2026-12-17T11:14:51.123+00:00 -- port opened /dev/pts/3 at 9600 baud
//   12.345 [4711] host>printer 02 2A 34 36 03 99  probe
//   12.351 [4711] printer>host 06  ACK
//   12.400 [4711] -- transmission 2 of 3
// Seconds on the monotonic clock and the process id on every line; the first
// line of each trace (a set-up, a detection) names the wall clock too.
// Tracing never makes the link wait (trace_descriptor.h). Off (a null
// pointer) costs one test.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace kovra {

class WireTrace {
public:
    // The trace named by KOVRA_TRACE (a file to append to, created 0600, or
    // "-" for standard error), or null when unset, in a setuid or setgid
    // program, or when it cannot be opened at once (a FIFO with no reader).
    static std::shared_ptr<WireTrace> from_environment() noexcept;

    virtual ~WireTrace() = default;

    // Bytes the library wrote to the port (host>printer).
    virtual void written(std::span<const unsigned char> bytes) noexcept = 0;
    // Bytes the library read from the port (printer>host).
    virtual void read(std::span<const unsigned char> bytes) noexcept = 0;
    // Something that happened without bytes: "port opened /dev/pts/3 at 9600
    // baud", "transmission 2 of 3", "answer timed out", "teardown".
    virtual void event(std::string_view text) noexcept = 0;
};

}  // namespace kovra
