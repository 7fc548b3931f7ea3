/* SPDX-License-Identifier: MIT */
// The printer's end of the line: a pty master, plus a slave descriptor of
// its own so that the master keeps working (no hang-up, no EIO) while the
// host has the slave closed. The host's line settings live on the slave,
// where the printer reads the speed. A printer that wants to see the host
// leave closes its own slave: the master then hangs up whenever no host
// has the line open.
#pragma once

#include <termios.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace kovra::vp {

struct PseudoTerminal {
    UniqueFd master;  // non-blocking
    UniqueFd slave;  // may be closed while a host has the line open
    std::string slave_path;
};

// Throws std::runtime_error when no pseudo-terminal can be made.
PseudoTerminal open_pseudo_terminal();

// The output speed the host last set on the line, as a termios constant;
// B0 when it cannot be read.
speed_t line_speed(const PseudoTerminal& pty);

// Writes all of `bytes` to the master, waiting up to `limit` while the host
// leaves the line full; a readable `stop_fd` ends the wait. False when not
// all of them went out.
bool write_to_host(const PseudoTerminal& pty, const std::vector<unsigned char>& bytes, int stop_fd,
                   std::chrono::milliseconds limit);

// Before the printer ends: waits, up to `limit` or until `stop_fd` is
// readable, until the host has read what was written. Once the master
// closes, bytes the host has not read yet are lost.
void wait_until_taken(const PseudoTerminal& pty, int stop_fd, std::chrono::milliseconds limit);

// What one wait on the line brought.
// hung_up: no slave descriptor is open any more (only while the printer has
// none of its own).
enum class LineWait { bytes, timed_out, stopped, poll_failed, closed, hung_up };

// Waits up to `timeout_ms` (-1: no limit) for bytes from the host or a
// readable `stop_fd`; bytes read go to `out` (replaced). EINTR counts as a
// time-out, so callers look at their clocks again.
LineWait wait_for_host(const PseudoTerminal& pty, int stop_fd, int timeout_ms,
                        std::vector<unsigned char>& out);

// The trace note for the events that end serving ("line closed; stopping").
const char* ending_note(LineWait event);

}  // namespace kovra::vp
