/* SPDX-License-Identifier: MIT */
// Atomic access to the exported globals that several threads share. The
// globals keep their C types for applications; inside the library every
// access goes through these helpers so that the link is free of data races.
#pragma once

#include <atomic>

#include "base/exported_objects.h"
#include "kovra.h"

namespace kovra {

inline unsigned char load_ack_nak() noexcept {
    // ackNakFlag is volatile in C; the builtins accept a volatile object.
    return __atomic_load_n(g_exported.ack_nak, __ATOMIC_ACQUIRE);
}
inline void store_ack_nak(unsigned char value) noexcept {
    store_exported(&ExportedObjects::ack_nak, value);
}

inline interface_data* load_main_data() noexcept {
    return std::atomic_ref<interface_data*>(*g_exported.main_data).load(std::memory_order_acquire);
}
inline void store_main_data(interface_data* value) noexcept {
    store_exported(&ExportedObjects::main_data, value);
}

inline kovra_callback load_callback() noexcept {
    return std::atomic_ref<kovra_callback>(*g_exported.callback).load(std::memory_order_acquire);
}
inline void store_callback(kovra_callback value) noexcept {
    store_exported(&ExportedObjects::callback, value);
}

inline int load_internal_read_flag() noexcept {
    return std::atomic_ref<int>(*g_exported.internal_read_flag).load(std::memory_order_relaxed);
}
inline void store_internal_read_flag(int value) noexcept {
    // Lock-free, so it may run inside the SIGIO handler.
    static_assert(std::atomic_ref<int>::is_always_lock_free);
    store_exported(&ExportedObjects::internal_read_flag, value);
}

}  // namespace kovra
