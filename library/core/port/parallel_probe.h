/* SPDX-License-Identifier: MIT */
// Fast detection's probing: every candidate port on a thread of its own,
// each speed from 9600 up for one short answer window.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kovra {

enum class ProbeOutcome {
    answered,   // ACK at speed_index
    silent,     // opened, nothing but noise at every speed
    nak_only,   // opened, answered NAK but never ACK
    skipped,    // could not be opened or set (reason)
    cancelled,  // ended early: a port before it in scan order answered
};

struct ProbeResult {
    ProbeOutcome outcome = ProbeOutcome::cancelled;
    int speed_index = -1;
    std::string reason;
};

struct ParallelProbe {
    std::vector<ProbeResult> results;  // one per path, in the given order
    int winner = -1;                   // the first path in order that answered
};

// Probes `paths` (scan order) in parallel and returns once the first path
// in order that ACKs is known, or every path is done. Each port is taken
// exclusively, its line settings are put back as they were and it is
// closed before this returns; every thread has ended by then.
ParallelProbe probe_in_parallel(const std::vector<std::string>& paths,
                                std::chrono::milliseconds window);

}  // namespace kovra
