// SPDX-License-Identifier: MIT
#include "link/instance_gate.h"

#include <atomic>
#include <cerrno>

#include "base/shared_globals.h"

namespace kovra {
namespace {

std::atomic<Link*> g_instance{nullptr};
std::atomic<int> g_calls{0};
std::atomic<bool> g_lifecycle_busy{false};
std::atomic<Link*> g_ending{nullptr};

// Fences up, and forks waiting for them to come down. A fence counts itself
// before it looks for a fork, a fork before it looks for fences (both
// sequentially consistent), so one of the two always sees the other.
std::atomic<int> g_fences{0};
std::atomic<int> g_forks{0};
// Fences this thread has up: nested ones, and a fork from inside one (a
// signal handler), never wait for themselves.
thread_local int t_fences = 0;

void take_down_fence() noexcept {
    if (g_fences.fetch_sub(1, std::memory_order_seq_cst) == 1) g_fences.notify_all();
}

}  // namespace

DescriptorFence::DescriptorFence() noexcept {
    if (t_fences++ > 0) return;
    for (;;) {
        g_fences.fetch_add(1, std::memory_order_seq_cst);
        if (g_forks.load(std::memory_order_seq_cst) == 0) return;
        take_down_fence();
        for (int n = g_forks.load(std::memory_order_seq_cst); n != 0;
             n = g_forks.load(std::memory_order_seq_cst))
            g_forks.wait(n, std::memory_order_seq_cst);
    }
}

DescriptorFence::~DescriptorFence() {
    if (--t_fences == 0) take_down_fence();
}

void hold_fences_for_fork() noexcept {
    g_forks.fetch_add(1, std::memory_order_seq_cst);
    if (t_fences > 0) return;
    for (int n = g_fences.load(std::memory_order_seq_cst); n != 0;
         n = g_fences.load(std::memory_order_seq_cst))
        g_fences.wait(n, std::memory_order_seq_cst);
}

void release_fences_after_fork() noexcept {
    if (g_forks.fetch_sub(1, std::memory_order_seq_cst) == 1) g_forks.notify_all();
}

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

Link* published_instance() noexcept { return g_instance.load(std::memory_order_seq_cst); }

void publish_instance(Link* instance) noexcept {
    g_instance.store(instance, std::memory_order_seq_cst);
    store_main_data(instance ? &instance->data : nullptr);
}

Link* unpublish_instance() noexcept {
    store_main_data(nullptr);
    // Known as ending before it stops being published, so that a fork in
    // between finds it either way.
    Link* instance = g_instance.load(std::memory_order_seq_cst);
    g_ending.store(instance, std::memory_order_seq_cst);
    g_instance.store(nullptr, std::memory_order_seq_cst);
    return instance;
}

void released_ending_instance() noexcept { g_ending.store(nullptr, std::memory_order_seq_cst); }

InheritedInstances reset_gate_after_fork() noexcept {
    // Only the forking thread exists here: whatever the parent's other
    // threads held is theirs, not the child's.
    g_calls.store(0, std::memory_order_relaxed);
    g_lifecycle_busy.store(false, std::memory_order_relaxed);
    g_fences.store(t_fences, std::memory_order_relaxed);
    g_forks.store(0, std::memory_order_relaxed);
    store_main_data(nullptr);
    Link* published = g_instance.exchange(nullptr, std::memory_order_relaxed);
    Link* ending = g_ending.exchange(nullptr, std::memory_order_relaxed);
    return {published, ending == published ? nullptr : ending};
}

}  // namespace kovra
