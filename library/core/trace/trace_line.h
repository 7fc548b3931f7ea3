/* SPDX-License-Identifier: MIT */
// The text of one trace line, shared by the library's wire trace and
// virtual_printer so that their logs read side by side:
//   12.345 [4711] 2026-12-17T11:14:51.123+00:00 -- port opened /dev/pts/3 at 9600 baud
//   12.351 [4711] host>printer 02 2A 34 36 03 99  probe
//   12.400 [4711] -- transmission 2 of 3
// Seconds on the monotonic clock, then the process id; the first line of a
// trace (one set-up, one detection, one printer run) also carries the wall
// clock, so that it can be matched with receipts and application logs.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kovra {

// "02 2A 03": two upper-case digits a byte, single spaces between.
std::string trace_hex(std::span<const unsigned char> bytes);

// Milliseconds as "SECONDS.mmm".
std::string trace_stamp(long long milliseconds);

// The wall clock now in ISO 8601 with milliseconds and the UTC offset:
// "2026-12-17T12:14:51.123+01:00".
std::string trace_wall_clock();

// "STAMP [PID]", and " WALL" unless `wall` is empty: what every line starts with.
std::string trace_head(long long milliseconds, long pid, std::string_view wall = {});

// "HEAD DIRECTION HEX", then two spaces and the meaning unless it is empty.
std::string transfer_line(std::string_view head, std::string_view direction,
                          std::span<const unsigned char> bytes, std::string_view meaning);

// "HEAD -- TEXT".
std::string event_line(std::string_view head, std::string_view text);

}  // namespace kovra
