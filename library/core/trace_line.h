// The text of one trace line, shared by the library's wire trace and
// virtual_printer so that their logs read side by side:
//   12.345 host>printer 02 2A 34 36 03 99  probe
//   12.400 -- transmission 2 of 3
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kovra {

// "02 2A 03": two upper-case digits a byte, single spaces between.
std::string trace_hex(std::span<const unsigned char> bytes);

// Milliseconds as "SECONDS.mmm".
std::string trace_stamp(long long milliseconds);

// "STAMP DIRECTION HEX", then two spaces and the meaning unless it is empty.
std::string transfer_line(std::string_view stamp, std::string_view direction,
                          std::span<const unsigned char> bytes, std::string_view meaning);

// "STAMP -- TEXT".
std::string event_line(std::string_view stamp, std::string_view text);

}  // namespace kovra
