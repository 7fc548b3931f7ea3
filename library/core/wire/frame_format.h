/* SPDX-License-Identifier: MIT */
// The escape set of the frame format: these payload bytes travel as DLE
// followed by the byte + 0x80; every other byte travels as itself.
#pragma once

namespace kovra {

constexpr bool in_escape_set(unsigned char b) noexcept {
    switch (b) {
        case 0x02: case 0x03: case 0x04: case 0x05: case 0x06:
        case 0x10: case 0x11: case 0x13: case 0x15: case 0x18: case 0x1B:
            return true;
        default:
            return false;
    }
}

}  // namespace kovra
