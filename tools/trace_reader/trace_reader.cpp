// SPDX-License-Identifier: MIT
#include "trace_reader.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace kovra::trace_file {
namespace {

// Takes both cases; -1 marks anything else, so the caller must check before it computes with the
// result.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "12.345 " at the front: its milliseconds, and the rest.
std::optional<long long> take_stamp(std::string_view& s) {
    // For "12.345 " the dot is at 2, so at least 7 characters are needed and the space must be at
    // 6. At most 15 digits of seconds keep the multiplication by 1000 within a long long.
    const size_t dot = s.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot > 15 || s.size() < dot + 5 ||
        s[dot + 4] != ' ')
        return std::nullopt;
    long long seconds = 0;
    int millis = 0;
    const auto a = std::from_chars(s.data(), s.data() + dot, seconds);
    const auto b = std::from_chars(s.data() + dot + 1, s.data() + dot + 4, millis);
    // Both numbers must use up their whole field, so "12.3x5" fails. The sign is checked apart
    // because from_chars would read "-45" as a number.
    if (a.ec != std::errc() || a.ptr != s.data() + dot || b.ec != std::errc() ||
        b.ptr != s.data() + dot + 4 || seconds < 0 || s[dot + 1] == '-' || s[dot + 1] == '+')
        return std::nullopt;
    // `s` is shortened only on success; 12 and 345 then give 12345.
    s.remove_prefix(dot + 5);
    return seconds * 1000 + millis;
}

// "02 2A 03" up to the end or to the two spaces before the meaning; the
// meaning goes to `meaning`.
bool take_bytes(std::string_view s, Bytes& out, std::string_view& meaning) {
    // For "06  ACK" the first round stores 6 and moves to 2, where two spaces end the bytes and
    // "ACK" becomes the meaning. At least one byte is needed, and a single space must be followed
    // by another: "02 " fails. On failure `out` keeps the bytes read so far.
    size_t i = 0;
    for (;;) {
        if (i + 2 > s.size()) return false;
        const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
        i += 2;
        if (i == s.size()) return true;
        if (s.substr(i).starts_with("  ")) {
            meaning = s.substr(i + 2);
            return true;
        }
        if (s[i] != ' ') return false;
        ++i;
    }
}

// "[4711] " after the stamp: the process id; 0 when absent (older traces).
std::optional<long> take_pid(std::string_view& s) {
    // No bracket is a valid older line and leaves `s` as it is; a bracket with a bad number inside
    // is an error.
    if (!s.starts_with('[')) return 0;
    const size_t end = s.find("] ");
    long pid = 0;
    if (end == std::string_view::npos || end < 2) return std::nullopt;
    const auto r = std::from_chars(s.data() + 1, s.data() + end, pid);
    // A written id of 0 or less is refused, so that 0 can only mean that the line names no
    // process.
    if (r.ec != std::errc() || r.ptr != s.data() + end || pid <= 0) return std::nullopt;
    s.remove_prefix(end + 2);
    return pid;
}

// "2026-12-17T11:14:51.123+00:00 " (the first line of a set-up).
std::string_view take_wall_clock(std::string_view& s) {
    // The length is checked before the fixed positions are read. Only the shape is tested and the
    // text is kept as written. If it does not fit, `s` stays whole and the result is empty.
    if (s.size() < 20 || s[0] < '0' || s[0] > '9' || s[4] != '-' || s[10] != 'T') return {};
    const size_t end = s.find(' ');
    if (end == std::string_view::npos) return {};
    const std::string_view wall = s.substr(0, end);
    s.remove_prefix(end + 1);
    return wall;
}

// The stamp, the process id and the wall clock; false when the line does
// not start like a trace line.
bool take_head(std::string_view& s, TraceLine& line) {
    // The order is that of the line: each step removes its part with the space after it, so the
    // next finds its own at the front. After a failure `s` may already have lost its stamp.
    const auto stamp = take_stamp(s);
    if (!stamp) return false;
    const auto id = take_pid(s);
    if (!id) return false;
    line.wall = take_wall_clock(s);
    line.ms = *stamp;
    line.pid = *id;
    return true;
}

// A stamp and a direction or "--": meant as a trace line, whether or not
// the rest is right.
bool looks_like_trace(std::string_view s) {
    TraceLine line;
    return take_head(s, line) && (s.starts_with("--") || s.starts_with("host>printer") ||
                                  s.starts_with("printer>host"));
}

bool blank(std::string_view s) {
    // all_of holds for an empty range, so an empty line is blank too.
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

std::string quoted(std::string_view s) {
    constexpr size_t kShown = 60;
    // Appended, not `"'" + std::string`: that insert at the front draws a
    // false -Wrestrict from GCC 12 at -O3.
    std::string text = "'";
    text += s.substr(0, kShown);
    text += s.size() > kShown ? "...'" : "'";
    return text;
}

std::string pid_list(const std::set<long>& pids) {
    std::string out;
    for (long p : pids) {
        if (!out.empty()) out += ", ";
        out += std::to_string(p);
    }
    return out;
}

}  // namespace

std::optional<TraceLine> parse_trace_line(std::string_view s) {
    TraceLine line;
    if (!take_head(s, line)) return std::nullopt;
    if (s == "--" || s.starts_with("-- ")) {
        line.kind = TraceLine::Kind::note;
        // A bare "--" has only 2 characters, and substr(3) on it would throw.
        line.text = s.size() > 3 ? s.substr(3) : std::string_view();
        return line;
    }
    if (s.starts_with("host>printer ")) line.kind = TraceLine::Kind::host;
    else if (s.starts_with("printer>host ")) line.kind = TraceLine::Kind::printer;
    else return std::nullopt;
    // Both direction words are 13 characters long with their space, so one offset serves both.
    if (!take_bytes(s.substr(13), line.bytes, line.text)) return std::nullopt;
    return line;
}

bool read_trace(std::istream& in, const std::string& name, std::string& error,
                const std::function<void(int number, const TraceLine& line)>& take) {
    bool started = false;
    int number = 0;
    for (std::string text; std::getline(in, text);) {
        ++number;
        // Lets files with CR LF line ends through; the CR would otherwise spoil the last byte or
        // stick to the text.
        if (text.ends_with('\r')) text.pop_back();
        const auto line = parse_trace_line(text);
        if (!line) {
            // A line that begins like a trace line but does not parse is an error even before the
            // first good one, so a damaged start is not skipped as a shell prompt.
            if ((!started && !looks_like_trace(text)) || blank(text)) continue;
            error = name + ":" + std::to_string(number) + ": not a trace line: " + quoted(text);
            return false;
        }
        started = true;
        // The views in `line` point into `text`, which the next getline overwrites, so `take` must
        // copy what it wants to keep. It may have been called for many lines before a later one
        // makes the whole read fail.
        take(number, *line);
    }
    // The loop ends the same way at the end of the file and on a read error. Asking here first
    // keeps an unreadable file from being reported as not a trace.
    if (in.bad()) {
        error = name + ": read failed";
        return false;
    }
    if (!started) {
        error = name + ":" + std::to_string(number) +
                ": end of the file without a single trace line; not a trace";
        return false;
    }
    return true;
}

bool check_process_choice(const std::set<long>& pids, long pid, bool need_one,
                          const std::string& name, std::string& error) {
    std::set<long> named = pids;
    // 0 is no process, so it is left out of the lists in the messages.
    named.erase(0);
    if (pid != 0 && !pids.contains(pid)) {
        error = name + ": no line of process " + std::to_string(pid) +
                (named.empty() ? std::string("; its lines name no process")
                               : "; it holds the lines of process" +
                                     std::string(named.size() > 1 ? "es " : " ") + pid_list(named));
        return false;
    }
    // For the set {0, 4711} the size is 2, so the file is refused and the message reads "2
    // processes (4711, and lines that name none)".
    if (need_one && pid == 0 && pids.size() > 1) {
        error = name + " holds the lines of " + std::to_string(pids.size()) + " processes (" +
                pid_list(named) + (pids.count(0) ? ", and lines that name none" : "") +
                "); choose one with --pid";
        return false;
    }
    return true;
}

}  // namespace kovra::trace_file
