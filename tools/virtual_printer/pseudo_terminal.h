// The printer's end of the line: a pty master, plus a slave descriptor of
// its own so that the master keeps working (no hang-up, no EIO) while the
// host has the slave closed. The host's line settings live on the slave,
// where the printer reads the speed.
#pragma once

#include <termios.h>

#include <string>

#include "unique_fd.h"

namespace kovra::vp {

struct PseudoTerminal {
    UniqueFd master;  // non-blocking
    UniqueFd slave;
    std::string slave_path;
};

// Throws std::runtime_error when no pseudo-terminal can be made.
PseudoTerminal open_pseudo_terminal();

// The output speed the host last set on the line, as a termios constant;
// B0 when it cannot be read.
speed_t line_speed(const PseudoTerminal& pty);

}  // namespace kovra::vp
