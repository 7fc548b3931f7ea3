// SPDX-License-Identifier: MIT
// A trace file from the field, whatever it holds: the trace reader refuses
// it or hands its lines on, and trace_timeline's model and page writer take
// those lines, however the bytes, stamps, process ids and events fall,
// without reading or writing out of bounds. Two processes and a --from/--to
// window are drawn from the input's first byte.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>

#include "html_page.h"
#include "timeline_model.h"
#include "trace_reader.h"

// The page's script and style are not what is under test here.
extern const unsigned char kTimelineScript[] = {0};
extern const unsigned char kTimelineStyle[] = {0};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kovra::timeline;
    if (size == 0) return 0;
    Window window;
    if (data[0] & 1) window.from = TimePoint{TimePoint::Clock::stamp, 1500};
    if (data[0] & 2) window.to = TimePoint{TimePoint::Clock::time_of_day, 12 * 3'600'000};
    std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    Strings strings;
    TimelineBuilder builder(strings, window);
    std::string error;
    if (!kovra::trace_file::read_trace(in, "fuzz.log", error,
                                       [&](int n, const kovra::trace_file::TraceLine& l) { builder.take(n, l); }))
        return 0;
    const Page page{"fuzz.log", &strings, builder.finish()};
    std::ostringstream out;
    write_page(out, page);
    (void)parse_time_point(std::string(reinterpret_cast<const char*>(data) + 1, std::min<std::size_t>(size - 1, 40)));
    return 0;
}
