#include "instance_gate.h"

#include <atomic>
#include <cerrno>

#include "shared_globals.h"

namespace kovra {
namespace {

std::atomic<Instance*> g_instance{nullptr};
std::atomic<int> g_calls{0};
std::atomic<bool> g_lifecycle_busy{false};

}  // namespace

CallGuard::CallGuard() noexcept {
    // Counted before the instance is read: teardown unpublishes first and
    // then waits for the count, so it never misses a call that saw it.
    g_calls.fetch_add(1, std::memory_order_seq_cst);
    instance_ = g_instance.load(std::memory_order_seq_cst);
}

CallGuard::~CallGuard() {
    const int saved_errno = errno;  // the guard goes last, after the call's errno is set
    if (g_calls.fetch_sub(1, std::memory_order_seq_cst) == 1) g_calls.notify_all();
    errno = saved_errno;
}

void wait_for_calls() noexcept {
    for (int n = g_calls.load(std::memory_order_seq_cst); n != 0;
         n = g_calls.load(std::memory_order_seq_cst))
        g_calls.wait(n, std::memory_order_seq_cst);
}

LifecycleLock::LifecycleLock() noexcept {
    bool expected = false;
    while (!g_lifecycle_busy.compare_exchange_weak(expected, true, std::memory_order_acquire)) {
        if (expected) g_lifecycle_busy.wait(true, std::memory_order_relaxed);
        expected = false;
    }
}

LifecycleLock::~LifecycleLock() {
    g_lifecycle_busy.store(false, std::memory_order_release);
    g_lifecycle_busy.notify_all();
}

Instance* published_instance() noexcept { return g_instance.load(std::memory_order_seq_cst); }

void publish_instance(Instance* instance) noexcept {
    g_instance.store(instance, std::memory_order_seq_cst);
    store_main_data(instance ? &instance->data : nullptr);
}

Instance* unpublish_instance() noexcept {
    store_main_data(nullptr);
    return g_instance.exchange(nullptr, std::memory_order_seq_cst);
}

Instance* reset_gate_after_fork() noexcept {
    // Only the forking thread exists here: whatever the parent's other
    // threads held is theirs, not the child's.
    g_calls.store(0, std::memory_order_relaxed);
    g_lifecycle_busy.store(false, std::memory_order_relaxed);
    store_main_data(nullptr);
    return g_instance.exchange(nullptr, std::memory_order_relaxed);
}

}  // namespace kovra
