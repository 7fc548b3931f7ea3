// SPDX-License-Identifier: MIT
#include "trace/trace_line.h"

#include <time.h>

#include <cstdio>
#include <ctime>

namespace kovra {

// Builds the text of a trace line by appending to strings, with no state kept between calls.
// trace_head joins the stamp, the process id and an optional wall clock into an opening that
// transfer_line or event_line can then extend with bytes or text. The returned lines carry no
// newline, so whoever writes them out has to add it.
std::string trace_hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 3);
    for (unsigned char b : bytes) {
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 0x0F];
    }
    return s;
}

std::string trace_stamp(long long milliseconds) {
    char buf[32];
    // Quotient and remainder split the count: 12005 gives 12 and 5, and the padding makes that
    // "12.005".
    std::snprintf(buf, sizeof buf, "%lld.%03lld", milliseconds / 1000, milliseconds % 1000);
    return buf;
}

std::string trace_wall_clock() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char date[32] = "";
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff;
    // Taken from the absolute offset, so the sign is printed once and neither part comes out
    // negative: -12600 seconds give 210 minutes, printed as "-03:30".
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s.%03ld%c%02ld:%02ld", date, ts.tv_nsec / 1000000,
                  offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return buf;
}

std::string trace_head(long long milliseconds, long pid, std::string_view wall) {
    std::string head = trace_stamp(milliseconds);
    head += " [";
    head += std::to_string(pid);
    head += ']';
    if (!wall.empty()) {
        head += ' ';
        head += wall;
    }
    return head;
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
