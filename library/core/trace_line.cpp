/*
 * Stateless helpers that format a trace line from a stamp made by trace_stamp(), with the bytes in
 * hex or an event's text after it; the caller adds the line end.
 */
#include "trace_line.h"

#include <cstdio>

namespace kovra {

std::string trace_hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 3);
    for (unsigned char b : bytes) {
        if (!s.empty()) s += ' ';
        // High half first: 0x2A gives '2', then 'A'.
        s += digits[b >> 4];
        s += digits[b & 0x0F];
    }
    return s;
}

std::string trace_stamp(long long milliseconds) {
    char buf[32];
    // Whole seconds, then the remainder padded to three digits: 7045 becomes "7.045".
    std::snprintf(buf, sizeof buf, "%lld.%03lld", milliseconds / 1000, milliseconds % 1000);
    return buf;
}

std::string transfer_line(std::string_view stamp, std::string_view direction,
                          std::span<const unsigned char> bytes, std::string_view meaning) {
    std::string line(stamp);
    line += ' ';
    line += direction;
    line += ' ';
    line += trace_hex(bytes);
    if (!meaning.empty()) {
        line += "  ";
        line += meaning;
    }
    return line;
}

std::string event_line(std::string_view stamp, std::string_view text) {
    std::string line(stamp);
    line += " -- ";
    line += text;
    return line;
}

}  // namespace kovra
