/* SPDX-License-Identifier: MIT */
// Where the library keeps the objects it exports (see exported_objects.cpp):
// every use inside the library goes through these pointers, never through
// the exported names, which an application may define for itself.
#pragma once

#include <type_traits>

#include "kovra.h"

namespace kovra {

struct ExportedObjects {
    char* dev_x;                        // DevX, 20 bytes
    char* dev_y;                        // DevY, 20 bytes
    interface_data** main_data;
    kovra_callback* callback;           // callbackRec
    int* internal_read_flag;            // internalreadFlag
    volatile unsigned char* ack_nak;    // ackNakFlag
};

extern ExportedObjects g_exported;

// The library's own definitions. Where g_exported uses the main program's
// copies, every value the library stores goes here too: a module whose
// references are bound to the definitions themselves (one loaded with
// RTLD_DEEPBIND) sees what the main program sees.
extern const ExportedObjects g_own_exported;

// Stores through one of g_exported's pointers and, when it is a copy, into
// the library's own definition as well.
template <class T>
inline void store_exported(T* ExportedObjects::*member, std::remove_volatile_t<T> value) noexcept {
    __atomic_store_n(g_exported.*member, value, __ATOMIC_RELEASE);
    if (g_exported.*member != g_own_exported.*member)
        __atomic_store_n(g_own_exported.*member, value, __ATOMIC_RELEASE);
}

// After DevX or DevY changed: the same into the library's own definitions.
void mirror_alias_paths() noexcept;

}  // namespace kovra
