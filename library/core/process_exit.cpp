#include "process_exit.h"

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
    // Registered without a module: exit() runs it, an unload of this library
    // does not (that runs only what the library registered as its own). The
    // function is the C library's and the semaphore stays allocated, so the
    // entry remains valid after the library is gone.
    if (__cxa_atexit(reinterpret_cast<void (*)(void*)>(&sem_post), marker, nullptr) != 0) {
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
