// SPDX-License-Identifier: MIT
#include "port/port_tables.h"

#include <array>

namespace kovra {
namespace {

// Translates port and speed indices to names, device paths and termios constants, and builds the
// raw line settings for a port. The lookups share constant tables in which position is the index,
// so reordering one changes what callers' indices mean. A speed index passes through
// speed_constant() before the settings functions, which take the termios value.
constexpr std::array<std::string_view, kPortCount> kPortNames{"COM1", "COM2", "COM3",
                                                              "COM4", "COMX", "COMY"};
// Only ever opened for port indices 0-3, which tests reach inside a private
// mount namespace.
constexpr std::array<std::string_view, 4> kFixedDevices{"/dev/ttyS0", "/dev/ttyS1",
                                                         "/dev/ttyS2", "/dev/ttyS3"};
constexpr std::array<std::string_view, kSpeedCount> kSpeedNames{"9600", "19200", "38400",
                                                                "57600", "115200"};
// Must keep the order of kSpeedNames: index 4 is "115200" there and B115200 here. A missing entry
// would still compile and become 0, which is B0 (hang up).
constexpr std::array<speed_t, kSpeedCount> kSpeedConstants{B9600, B19200, B38400, B57600,
                                                           B115200};

}  // namespace

std::optional<std::string_view> port_name(int port_index) noexcept {
    if (port_index < 0 || port_index >= kPortCount) return std::nullopt;
    return kPortNames[static_cast<size_t>(port_index)];
}

std::optional<int> port_index_of(std::string_view name) noexcept {
    for (size_t i = 0; i < kPortNames.size(); ++i)
        if (kPortNames[i] == name) return static_cast<int>(i);
    return std::nullopt;
}

std::optional<std::string_view> fixed_device(int port_index) noexcept {
    // Bounded by the device table, not kPortCount: index 4 has the name "COMX" but yields nullopt
    // here.
    if (port_index < 0 || port_index >= static_cast<int>(kFixedDevices.size())) return std::nullopt;
    return kFixedDevices[static_cast<size_t>(port_index)];
}

std::optional<std::string_view> speed_name(int speed_index) noexcept {
    if (speed_index < 0 || speed_index >= kSpeedCount) return std::nullopt;
    return kSpeedNames[static_cast<size_t>(speed_index)];
}

std::optional<int> speed_index_of(std::string_view name) noexcept {
    for (size_t i = 0; i < kSpeedNames.size(); ++i)
        if (kSpeedNames[i] == name) return static_cast<int>(i);
    return std::nullopt;
}

std::optional<speed_t> speed_constant(int speed_index) noexcept {
    if (speed_index < 0 || speed_index >= kSpeedCount) return std::nullopt;
    return kSpeedConstants[static_cast<size_t>(speed_index)];
}

termios raw_line_settings(speed_t speed, tcflag_t input_flags) noexcept {
    termios t{};
    t.c_iflag = input_flags;
    t.c_oflag = 0;
    t.c_cflag = speed | CS8 | CREAD | CLOCAL;
    // Without canonical mode input is delivered without waiting for a newline, and without echo
    // the device never gets its own bytes back.
    t.c_lflag = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // The speed lives in c_cflag (CBAUD); the split fields mirror it for libc.
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return t;
}

int apply_raw_line_settings(int fd, speed_t speed, tcflag_t input_flags) noexcept {
    const termios t = raw_line_settings(speed, input_flags);
    (void)tcflush(fd, TCIFLUSH);
    // TCSANOW does not wait for queued output to drain. A result of 0 means at least one of the
    // requested changes was made, not necessarily all.
    return tcsetattr(fd, TCSANOW, &t);
}

}  // namespace kovra
