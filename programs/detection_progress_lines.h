/* SPDX-License-Identifier: MIT */
// The lines port_detector shows on a terminal while detection runs: the
// port and speed about to be probed, and the longest the scan may still take.
#pragma once

#include <string>

#include "port/port_tables.h"

namespace kovra::programs {

// Three probes of 4 to 5 s each when a pair opens but stays silent.
constexpr int kWorstSecondsPerPair = 15;

// "7 min 30 s", "5 min", "45 s".
inline std::string duration_text(int seconds) {
    const int minutes = seconds / 60;
    const int rest = seconds % 60;
    if (minutes == 0) return std::to_string(rest) + " s";
    // Appended piece by piece: `" " + std::string` (an insert at the front)
    // draws a false -Wrestrict from GCC 12 at -O3.
    std::string text = std::to_string(minutes) + " min";
    if (rest != 0) {
        text += ' ';
        text += std::to_string(rest);
        text += " s";
    }
    return text;
}

// `pairs_left` counts the pair about to be probed.
inline std::string progress_text(int port_index, int speed_index, int pairs_left) {
    const auto port = kovra::port_name(port_index);
    const auto speed = kovra::speed_name(speed_index);
    return "trying " + (port ? std::string(*port) : "port " + std::to_string(port_index)) + " at " +
           (speed ? std::string(*speed) : "speed " + std::to_string(speed_index)) + " baud (at most " +
           duration_text(pairs_left * kWorstSecondsPerPair) + " left)";
}

}  // namespace kovra::programs
