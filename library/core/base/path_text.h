/* SPDX-License-Identifier: MIT */
// Paths as failure reasons show them: quoted when a blank or an unusual
// character would otherwise hide in the sentence, and, when relative, with
// the working directory they were taken from.
#pragma once

#include <string>
#include <string_view>

namespace kovra {

// "/dev/ttyUSB0", "'/dev/my port'", "vp.tty (in /home/pos)",
// "'vp.tty ' (in /home/pos)". Never throws: on a failed allocation the
// result is empty.
std::string shown_path(std::string_view path) noexcept;

// The working directory, or "the working directory" when it cannot be read.
std::string working_directory() noexcept;

}  // namespace kovra
