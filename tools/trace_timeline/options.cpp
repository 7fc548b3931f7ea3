// SPDX-License-Identifier: MIT
#include "options.h"

#include <charconv>

namespace kovra::timeline {

// Turns the arguments into a CommandLine in one pass from left to right, and works out the output
// name and the help text. The first wrong argument ends the parse with nullopt and a message in
// error; an option given twice keeps its last value. Rules that involve several options are
// checked after the loop, when all of them are known.
std::optional<CommandLine> parse_command_line(const std::vector<std::string>& args, std::string& error) {
    CommandLine cl;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as the option's value, even if it starts with a dash, and moves
        // i past it so the loop does not read it again. The reference a still names the option
        // afterwards, for messages.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = "option " + a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            cl.help = true;
        } else if (a == "--version") {
            cl.version = true;
        } else if (a == "-o" || a == "--output") {
            if (!value(cl.output)) return std::nullopt;
            // An empty name is refused because an empty output means that the default name is
            // wanted.
            if (cl.output.empty()) {
                error = "-o needs a file name";
                return std::nullopt;
            }
        } else if (a == "--pid") {
            if (!value(v)) return std::nullopt;
            const auto r = std::from_chars(v.data(), v.data() + v.size(), cl.pid);
            // The end pointer must reach the end of the text, or "12x" would pass as 12. Zero is
            // refused because it stands for all processes.
            if (r.ec != std::errc() || r.ptr != v.data() + v.size() || cl.pid <= 0) {
                error = "--pid needs a process id above 0, not '" + v + "'";
                return std::nullopt;
            }
        } else if (a == "--from" || a == "--to") {
            if (!value(v)) return std::nullopt;
            const auto point = parse_time_point(v);
            if (!point) {
                error = a + " takes seconds of the trace's clock (2176.5), a date and time "
                            "(2026-12-17T11:14:51) or a time of day (11:14), not '" + v + "'";
                return std::nullopt;
            }
            (a == "--from" ? cl.window.from : cl.window.to) = *point;
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone dash does not come here, since the test asks for more than one character; it
            // is taken as a file name.
            error = "unknown option '" + a + "'";
            return std::nullopt;
        } else if (cl.trace.empty()) {
            cl.trace = a;
        } else {
            error = "one trace file only; '" + a + "' is a second";
            return std::nullopt;
        }
    }
    // Help and version need no trace file, so they return before that check. A wrong argument
    // anywhere on the line has already been refused by then.
    if (cl.help || cl.version) return cl;
    if (cl.trace.empty()) {
        error = "no trace file given";
        return std::nullopt;
    }
    const auto& f = cl.window.from;
    const auto& t = cl.window.to;
    // Two points can be compared here only if they are on the same clock; how a stamp relates to a
    // time of day is known only from the trace. Equal points are allowed.
    if (f && t && f->clock == t->clock && f->ms > t->ms) {
        error = "--from comes after --to";
        return std::nullopt;
    }
    return cl;
}

// A dot counts as the start of an extension only inside the last path part and not as its first
// character. So "day.tar.gz" gives "day.tar.html", "logs.d/trace" gives "logs.d/trace.html" and
// "dir/.trace" gives "dir/.trace.html".
std::string default_output(const std::string& trace) {
    const size_t slash = trace.rfind('/');
    const size_t dot = trace.rfind('.');
    const bool has_extension = dot != std::string::npos && dot > 0 &&
                               (slash == std::string::npos || dot > slash + 1);
    return (has_extension ? trace.substr(0, dot) : trace) + ".html";
}

// The text is printed as it stands, so the defaults and exit statuses it names have to be kept in
// step with the parser and main by hand.
std::string usage_text() {
    return R"(Usage: trace_timeline TRACE [-o OUT.html] [--pid N] [--from T] [--to T]
Draws a wire trace (KOVRA_TRACE, virtual_printer --trace) as one HTML page
that a browser opens from disk: the host's and the printer's lanes on a time
axis, every frame, ACK and NAK, retransmissions, time-outs and silences, an
overview of the whole file and a summary.

  -o, --output FILE  the page to write (default: TRACE with .html for its extension)
  --pid N            only the lines of process N (default: every process, with a chooser)
  --from T, --to T   only the lines from or up to T: seconds of the trace's
                     own clock (2176.5), a date and time (2026-12-17T11:14:51)
                     or a time of day (11:14:51, on the date of the trace's
                     first wall clock), as the trace wrote them
  --help             this text
  --version          the version

Exit status: 0 when the page is written, 1 when the trace cannot be read or
the page cannot be written, 2 for a wrong command line or a file that is not
a trace (empty, a line that is not a trace line, no line of --pid or none
between --from and --to).
)";
}

}  // namespace kovra::timeline
