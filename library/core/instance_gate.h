// Who may use the instance, and when it may be released. Every call that
// uses the instance holds a CallGuard; teardown unpublishes the instance,
// wakes the calls that wait, and releases it only once no guard is left.
// Set-up and teardown take the LifecycleLock, so they never overlap.
// Everything here is plain atomics, so that a child made by fork starts
// from a clean state (see instance_fork.cpp).
#pragma once

#include "instance.h"

namespace kovra {

class CallGuard {
public:
    CallGuard() noexcept;
    ~CallGuard();
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

    // The open instance, or null; valid while the guard lives.
    Instance* instance() const noexcept { return instance_; }

private:
    Instance* instance_;
};

class LifecycleLock {
public:
    LifecycleLock() noexcept;
    ~LifecycleLock();
    LifecycleLock(const LifecycleLock&) = delete;
    LifecycleLock& operator=(const LifecycleLock&) = delete;
};

// Under the LifecycleLock: the published instance, publishing and taking it.
Instance* published_instance() noexcept;
void publish_instance(Instance* instance) noexcept;
Instance* unpublish_instance() noexcept;

// Waits until every CallGuard taken so far is gone.
void wait_for_calls() noexcept;

// For a child after fork: forgets the parent's instance and every guard.
Instance* reset_gate_after_fork() noexcept;

}  // namespace kovra
