// SPDX-License-Identifier: MIT
// trace_timeline: a wire trace drawn as one self-contained HTML page. See --help.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "html_page.h"
#include "options.h"
#include "trace_reader.h"

namespace {

using namespace kovra::timeline;

// Runs the tool from the command line to the written page: it checks the options, streams the
// trace's lines into a TimelineBuilder and hands the finished processes to write_page. The string
// tables live in main because builder and page both refer to them until the page is written. A
// problem ends the run at once with a message on stderr and an exit status.
constexpr int kCannotReadOrWrite = 1;
constexpr int kBadInput = 2;  // wrong command line, or not a trace

// Returns the status it was given, so an error exit fits in one return statement.
int say(int status, const std::string& text) {
    std::fprintf(stderr, "trace_timeline: %s\n", text.c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!cl) {
        std::fprintf(stderr, "trace_timeline: %s\nTry 'trace_timeline --help'.\n", error.c_str());
        return kBadInput;
    }
    if (cl->help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (cl->version) {
        std::printf("trace_timeline (libkovra) %s\n", version_text().c_str());
        return 0;
    }

    std::ifstream in(cl->trace, std::ios::binary);
    if (!in) return say(kCannotReadOrWrite, "cannot read " + cl->trace + ": " + std::strerror(errno));
    struct stat st {};
    // Opening a directory can succeed on some systems and fail only at the first read, so it is
    // ruled out here with a plain message.
    if (stat(cl->trace.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return say(kCannotReadOrWrite, "cannot read " + cl->trace + ": it is a directory");
    // peek leaves the first byte for the reader. A stream gone bad is excepted, so a read error is
    // not reported as an empty file.
    if (in.peek() == std::char_traits<char>::eof() && !in.bad())
        return say(kBadInput, cl->trace + ": the file is empty; not a trace");

    Strings strings;
    TimelineBuilder builder(strings, cl->window);
    std::set<long> pids;
    const bool read = kovra::trace_file::read_trace(
        in, cl->trace, error, [&](int number, const kovra::trace_file::TraceLine& line) {
            // Noted before the filter, so that the check after reading knows all processes of the
            // file, not just the chosen one.
            pids.insert(line.pid);
            if (cl->pid == 0 || line.pid == cl->pid) builder.take(number, line);
        });
    // A bad stream is a read error and exits with 1; otherwise the content was at fault and the
    // status is 2.
    if (!read) return say(in.bad() ? kCannotReadOrWrite : kBadInput, error);
    if (!kovra::trace_file::check_process_choice(pids, cl->pid, false, cl->trace, error))
        return say(kBadInput, error);
    Page page{cl->trace, &strings, builder.finish()};
    if (page.processes.empty())
        return say(kBadInput, cl->trace + ": no line between --from and --to");

    const std::string output = cl->output.empty() ? default_output(cl->trace) : cl->output;
    // Opened only once the trace has been accepted, because truncation would otherwise destroy an
    // existing page for a trace that is then refused.
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    if (!out) return say(kCannotReadOrWrite, "cannot write " + output + ": " + std::strerror(errno));
    write_page(out, page);
    // Closing flushes what is still buffered, so a full disk may show only now; hence the second
    // check.
    out.close();
    if (!out) return say(kCannotReadOrWrite, "cannot write " + output + ": " + std::strerror(errno));
    return 0;
}
