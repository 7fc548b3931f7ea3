// SPDX-License-Identifier: MIT
#include "link/process_exit.h"

#include <semaphore.h>

#include <atomic>
#include <new>

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* module);

namespace kovra {
namespace {

std::atomic<sem_t*> g_exit_marker{nullptr};

}  // namespace

void watch_for_exit() noexcept {
    sem_t* marker = new (std::nothrow) sem_t;
    if (marker == nullptr || sem_init(marker, 0, 0) != 0) {
        delete marker;
        return;
    }
    // Registered under a module handle that belongs to no module (the
    // semaphore's own address): exit() runs every entry, an unload runs only
    // those of the unloaded module's handle. The function is the C library's
    // and the semaphore stays allocated, so the entry remains valid after
    // this library is gone. (A null handle would do for the C library, but
    // some interceptors take it for atexit() and drop the argument.)
    if (__cxa_atexit(reinterpret_cast<void (*)(void*)>(reinterpret_cast<void (*)()>(&sem_post)), marker, marker) != 0) {
        sem_destroy(marker);
        delete marker;
        return;
    }
    g_exit_marker.store(marker, std::memory_order_release);
}

bool process_exiting() noexcept {
    sem_t* marker = g_exit_marker.load(std::memory_order_acquire);
    int value = 0;
    return marker != nullptr && sem_getvalue(marker, &value) == 0 && value > 0;
}

}  // namespace kovra
