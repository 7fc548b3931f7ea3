/* SPDX-License-Identifier: MIT */
// Progress of a detection scan, for programs that show it. Not part of the
// C interface: programs that link the static library reach it directly.
#pragma once

namespace kovra {

// Called before each port/speed pair is probed: the pair, and how many
// pairs (this one included) are left to try.
using DetectionProgress = void (*)(int port_index, int speed_index, int pairs_left);

void set_detection_progress(DetectionProgress observer) noexcept;
void report_detection_progress(int port_index, int speed_index, int pairs_left) noexcept;

}  // namespace kovra
