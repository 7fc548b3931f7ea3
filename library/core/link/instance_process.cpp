// SPDX-License-Identifier: MIT
// The links and the instance against the process around them: a child made
// by fork, and the library being unloaded.
#include <pthread.h>

#include "link/instance_gate.h"
#include "link/lifecycle.h"
#include "link/link_registry.h"
#include "link/process_exit.h"
#include "port/signal_action.h"

namespace kovra {


namespace {

// A fork waits while another thread makes or closes a link's descriptors
// (set-up, the end of a close), never for the application; the table of
// links is held only for a look-up.
void before_fork() noexcept {
    hold_fences_for_fork();
    hold_registry_for_fork();
}
void after_fork_in_parent() noexcept {
    release_registry_after_fork();
    release_fences_after_fork();
}

// In a child the links are the parent's: their threads were not copied,
// and their descriptors are copies that would keep the parent's ports (and
// their locks) open. They are closed at once, without touching the lock,
// the exclusive mode or the stop descriptors, which the parent's links
// still use. The records themselves are left alone: their locks may be
// copies of held ones.
void after_fork_in_child() noexcept {
    forget_links_in_child();
    const InheritedInstances inherited = reset_gate_after_fork();
    for (Link* instance : {inherited.published, inherited.ending})
        if (instance != nullptr) instance->drop_descriptors_after_fork();
}

// From load on, so that no fork escapes them; unloading the library
// removes them again.
[[maybe_unused]] const int g_fork_handlers =
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

struct ProcessHooks {
    // Runs when the library is unloaded, and at exit. An unload ends the
    // instance and every link, waiting for their threads and calls: none
    // may outlive the library's code. Exit waits for nothing (the thread
    // calling exit may be the one inside a call, or hold what a callback
    // waits for); the process ends the threads. In both SIGIO must not
    // reach a handler that is gone.
    ~ProcessHooks() {
        if (!process_exiting() && current_link() == nullptr) {
            close_instance();
            close_all_links();
        }
        restore_sigio_action();
    }
};

}  // namespace

void register_process_hooks() noexcept {
    // Made at the first set-up, so that it is ended (at unload or exit)
    // before anything the links use.
    static ProcessHooks hooks;
    // After `hooks`, so that exit runs it first.
    static const bool watching = (watch_for_exit(), true);
    (void)watching;
}

}  // namespace kovra
