/* SPDX-License-Identifier: MIT */
// The page trace_timeline writes: one HTML file with everything inline (the
// script, the style, the trace's events as JSON), which a browser opens from
// disk without any network access. The summary is in the HTML itself, and
// its counts are on the root element for scripts:
//   <html data-exchanges=".." data-failed-sends=".." data-naks=".."
//         data-frames-host=".." data-frames-printer="..">
// The script draws the overview and the timeline, and marks the root
// element data-rendered="ok" once it has drawn (or "error: ..." when it
// could not).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "timeline_model.h"

namespace kovra::timeline {

struct Page {
    std::string trace_name;  // as given on the command line
    const Strings* strings = nullptr;
    std::vector<ProcessTimeline> processes;
};

void write_page(std::ostream& out, const Page& page);

// "1.1.0": the library's version, from kovra.h.
std::string version_text();

}  // namespace kovra::timeline
