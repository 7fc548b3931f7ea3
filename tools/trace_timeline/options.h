/* SPDX-License-Identifier: MIT */
// trace_timeline's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "timeline_model.h"

namespace kovra::timeline {

struct CommandLine {
    bool help = false;
    bool version = false;
    std::string trace;   // the trace file
    std::string output;  // the page; empty: TRACE with .html in place of its extension
    long pid = 0;        // 0: every process
    Window window;
};

// nullopt with the reason in `error` for a wrong command line.
std::optional<CommandLine> parse_command_line(const std::vector<std::string>& args, std::string& error);
std::string usage_text();
// The page's name when -o is not given: "day.log" -> "day.html".
std::string default_output(const std::string& trace);

}  // namespace kovra::timeline
