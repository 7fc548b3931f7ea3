/* SPDX-License-Identifier: MIT */
// Whether the main program uses an exported object of the library through a
// copy relocation (exported_objects.cpp says why that matters).
#pragma once

#include <cstddef>

namespace kovra {

// The main program's copy of the object `name`, when that copy was made from
// `own` (the library's definition, of `size` bytes) and not from another
// library's object of the same name; null otherwise. Runs at load, before
// any thread of the library exists.
void* main_program_copy(const char* name, const void* own, std::size_t size) noexcept;

}  // namespace kovra
