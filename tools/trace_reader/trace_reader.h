/* SPDX-License-Identifier: MIT */
// Reads back the wire trace that the library (KOVRA_TRACE) and
// virtual_printer --trace write (trace_line.h), in the current format or the
// older one without process ids:
//   12.345 [4711] 2026-12-17T11:14:51.123+00:00 -- port opened vp.tty at 9600 baud
//   12.351 [4711] host>printer 02 2A 34 36 03 99  probe
// Lines before the first trace line are skipped (a shell prompt, the
// printer's device path) unless they begin like one; after it every line
// must be a trace line or blank. Shared by the replay and trace_timeline,
// so that both take exactly the same files.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::trace_file {

using Bytes = std::vector<unsigned char>;

struct TraceLine {
    enum class Kind { host, printer, note } kind = Kind::note;
    long long ms = 0;       // the stamp, in milliseconds
    long pid = 0;           // 0: a line of the older format, which names no process
    std::string_view wall;  // "2026-12-17T11:14:51.123+00:00" on a first line; else empty
    Bytes bytes;            // host, printer: the bytes
    std::string_view text;  // note: what follows "-- "; host, printer: the meaning
};

// One line, without its line end; nullopt when it is not a trace line. The
// views point into `s`.
std::optional<TraceLine> parse_trace_line(std::string_view s);

// Hands every trace line of `in` to `take` with its line number. False, with
// "NAME:LINE: why" in `error`, for a file that is not a trace or cannot be
// read.
bool read_trace(std::istream& in, const std::string& name, std::string& error,
                const std::function<void(int number, const TraceLine& line)>& take);

// Checks the choice of process for a file that holds the lines of `pids` (0
// for lines that name none): `pid` (not 0) must be among them; without one,
// a file of several processes is refused when `need_one`. False with the
// reason, which names the processes, in `error`.
bool check_process_choice(const std::set<long>& pids, long pid, bool need_one,
                          const std::string& name, std::string& error);

}  // namespace kovra::trace_file
