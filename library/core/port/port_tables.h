/* SPDX-License-Identifier: MIT */
// Port and speed names, indices and devices, and the raw line settings that
// both port openers apply.
#pragma once

#include <termios.h>

#include <optional>
#include <string>
#include <string_view>

namespace kovra {

inline constexpr int kPortCount = 6;   // indices 0-5
inline constexpr int kSpeedCount = 5;  // indices 0-4

// "COM1".."COM4", "COMX", "COMY" by port index; nullopt outside 0-5.
std::optional<std::string_view> port_name(int port_index) noexcept;
// Port index of an exact port name (case-sensitive, whole name).
std::optional<int> port_index_of(std::string_view name) noexcept;
// The fixed device of indices 0-3; nullopt for 4, 5 and out-of-range.
std::optional<std::string_view> fixed_device(int port_index) noexcept;

// "9600".."115200" by speed index; nullopt outside 0-4.
std::optional<std::string_view> speed_name(int speed_index) noexcept;
// Speed index of an exact speed name.
std::optional<int> speed_index_of(std::string_view name) noexcept;
// B9600..B115200 by speed index.
std::optional<speed_t> speed_constant(int speed_index) noexcept;

// Termios record built from zero: speed | CS8 | CREAD | CLOCAL, VMIN 1,
// VTIME 0, the given input flags, everything else 0.
termios raw_line_settings(speed_t speed, tcflag_t input_flags) noexcept;

// Discards pending input and applies the settings at once; returns the
// result of tcsetattr (the flush result is not looked at).
int apply_raw_line_settings(int fd, speed_t speed, tcflag_t input_flags) noexcept;

}  // namespace kovra
