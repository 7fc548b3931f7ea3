/* SPDX-License-Identifier: MIT */
// Who may use the instance, and when it may be released. Every call that
// uses the instance holds a CallGuard; teardown unpublishes the instance,
// wakes the calls that wait, and releases it only once no guard is left.
// Set-up and teardown take the LifecycleLock, so they never overlap.
// Everything here is plain atomics, so that a child made by fork starts
// from a clean state (see instance_process.cpp).
#pragma once

#include "link/link.h"

namespace kovra {

class CallGuard {
public:
    CallGuard() noexcept;
    ~CallGuard();
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

    // The open instance, or null; valid while the guard lives.
    Link* instance() const noexcept { return instance_; }

private:
    Link* instance_;
};

class LifecycleLock {
public:
    LifecycleLock() noexcept;
    ~LifecycleLock();
    LifecycleLock(const LifecycleLock&) = delete;
    LifecycleLock& operator=(const LifecycleLock&) = delete;
};

// The instance's descriptors are made and closed only inside a
// DescriptorFence, and fork waits until no fence is up: a child gets either
// none of an instance's descriptors, or those of an instance it can find
// (published, or unpublished and still being ended) and close. Nothing
// inside a fence waits for the application.
class DescriptorFence {
public:
    DescriptorFence() noexcept;
    ~DescriptorFence();
    DescriptorFence(const DescriptorFence&) = delete;
    DescriptorFence& operator=(const DescriptorFence&) = delete;
};

// Under the LifecycleLock: the published instance, publishing and taking it.
// The instance taken stays known as the one being ended until it has been
// released (inside a DescriptorFence) and released_ending_instance() runs.
Link* published_instance() noexcept;
void publish_instance(Link* instance) noexcept;
Link* unpublish_instance() noexcept;
void released_ending_instance() noexcept;

// Waits until every CallGuard taken so far is gone.
void wait_for_calls() noexcept;

// The fork handlers: before fork, wait until no DescriptorFence is up
// (and keep new ones from going up); after it, in the parent, let them.
void hold_fences_for_fork() noexcept;
void release_fences_after_fork() noexcept;

// For a child after fork: forgets every guard, fence and lock of the
// parent's threads, and the parent's instances (the published one and the
// one being ended, either may be null), which the caller closes.
struct InheritedInstances {
    Link* published;
    Link* ending;
};
InheritedInstances reset_gate_after_fork() noexcept;

}  // namespace kovra
