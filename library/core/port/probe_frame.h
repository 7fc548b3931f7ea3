/* SPDX-License-Identifier: MIT */
// The frame both detections send to find the printer.
#pragma once

#include <array>

namespace kovra {

// The frame of the payload "*46": STX, 2A 34 36, ETX, checksum. A printer
// answers it with ACK and never with a reply frame.
inline constexpr std::array<unsigned char, 6> kProbeFrame{0x02, 0x2A, 0x34, 0x36, 0x03, 0x99};

}  // namespace kovra
