/* SPDX-License-Identifier: MIT */
// A recorded session, read back from a trace: the library's (KOVRA_TRACE)
// or virtual_printer's own (--trace), in the current format or the older one
// without process ids. Both have the same lines, and in both
// the printer's side is every printer>host run between two host events,
// however it was chunked (an answer the library logged a moment before the
// frame it answers is put back after it):
//   12.345 [4711] host>printer 02 48 49 03 94  frame[48 49]
//   12.346 [4711] printer>host 06  ACK
//   12.400 [4711] -- reply delivered (2 bytes)
#pragma once

#include <chrono>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "host_frame_reader.h"
#include "options.h"

namespace kovra::vp {

// Bytes the printer wrote, `gap` after the event or write before them.
struct PrinterWrite {
    Bytes bytes;
    std::chrono::milliseconds gap{0};
};

// One thing the host did: a frame, an ACK or NAK between frames, or a frame
// cut short by one.
struct HostEvent {
    HostFrameReader::Kind kind = HostFrameReader::Kind::frame;
    Bytes raw;      // as it came on the line
    Bytes payload;  // a frame the decoder takes; empty otherwise
    int line = 0;   // the trace line on which it was complete; 0 when it came live

    static HostEvent from(const HostFrameReader::Item& item, int line);
    // An ACK or NAK between frames: the host's answer to a reply. Everything
    // else (frames, cut frames) is in the host's stream of frames.
    bool is_answer() const;
    bool same_as(const HostEvent& other) const;
    // "frame[48 49]", "ACK", "bad frame 02 41 03 00", ...
    std::string describe() const;
};

// The host sends two streams that its threads interleave as they happen to
// run: frames, and answers to the printer's replies. A step counts how many
// of each the host had sent when the printer wrote what followed it.
struct RecordedStep {
    HostEvent event;
    std::vector<PrinterWrite> answer;  // what the printer sent after it
    size_t frames = 0;   // host frames up to this step, itself included
    size_t answers = 0;  // host answers up to this step, itself included
};

struct Recording {
    std::vector<PrinterWrite> opening;  // the printer's bytes before any host event
    std::vector<RecordedStep> steps;
};

// Reads a trace. Lines before the first trace line are skipped (a shell
// prompt, the printer's device path) unless they begin like one; after it
// every line must be a trace line or blank. `pid` (not 0) takes only that
// process's lines from a file that several processes traced into; without
// it such a file is refused with the ids it holds. nullopt, with
// "NAME:LINE: why" in `error`, otherwise.
std::optional<Recording> read_recording(std::istream& in, const std::string& name,
                                        std::string& error, long pid = 0);
std::optional<Recording> load_recording(const std::string& path, std::string& error,
                                        long pid = 0);

}  // namespace kovra::vp
