/* SPDX-License-Identifier: MIT */
// Several copies of the library may live in one process: the shared library
// and a plugin that carries libkovra.a inside, its names hidden. Each copy
// installs its own SIGIO action, and a copy may be unloaded while another
// runs on. So that no copy ever puts back an action of one that is gone,
// each copy keeps, in a record other copies can find, the action the
// process had before any copy installed one.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>

namespace kovra {

struct SigioCopy {
    std::uint64_t magic;
    // This copy's SIGIO action (SA_SIGINFO).
    void (*action)(int, siginfo_t*, void*);
    // The action before any copy installed one: before[slot], once known.
    // Two slots, so that the signal handler reads a whole one while set-up
    // writes the other.
    std::atomic<unsigned> slot;
    std::atomic<bool> known;
    struct sigaction before[2];
};

// This copy's record.
SigioCopy& this_copy() noexcept;

// The record of the loaded copy whose SIGIO action `handler` is, or null
// (an application's handler, or none). Found through a note in the object
// that holds the handler, so a copy whose names are hidden is found too.
const SigioCopy* copy_owning(const void* handler) noexcept;

}  // namespace kovra
