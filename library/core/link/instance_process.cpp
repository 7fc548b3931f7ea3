// The instance against the process around it: a child made by fork, and the
// library being unloaded.
#include <pthread.h>

#include "link/instance_gate.h"
#include "link/process_exit.h"
#include "port/signal_action.h"

namespace kovra {

void close_instance() noexcept;

namespace {

// A fork waits while another thread makes or closes the instance's
// descriptors (set-up, the end of teardown), never for the application.
void before_fork() noexcept { hold_fences_for_fork(); }
void after_fork_in_parent() noexcept { release_fences_after_fork(); }

// In a child the instance is the parent's: its threads were not copied, and
// its descriptors are copies that would keep the parent's port (and its
// lock) open. They are closed at once, without touching the lock, the
// exclusive mode or the stop descriptors, which the parent's link still
// uses. The record itself is left alone: its locks may be copies of held
// ones.
void after_fork_in_child() noexcept {
    const InheritedInstances inherited = reset_gate_after_fork();
    for (Instance* instance : {inherited.published, inherited.ending})
        if (instance != nullptr) instance->drop_descriptors_after_fork();
}

// From load on, so that no fork escapes them; unloading the library
// removes them again.
[[maybe_unused]] const int g_fork_handlers =
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

struct ProcessHooks {
    // Runs when the library is unloaded, and at exit. An unload ends the
    // instance, waiting for its threads and calls: none may outlive the
    // library's code. Exit waits for nothing (the thread calling exit may be
    // the one inside a call, or hold what the callback waits for); the
    // process ends the threads. In both SIGIO must not reach a handler that
    // is gone.
    ~ProcessHooks() {
        if (!process_exiting() && !on_library_thread()) close_instance();
        restore_sigio_action();
    }
};

}  // namespace

void register_process_hooks() noexcept {
    // Made at the first set-up, so that it is ended (at unload or exit)
    // before anything the instance uses.
    static ProcessHooks hooks;
    // After `hooks`, so that exit runs it first.
    static const bool watching = (watch_for_exit(), true);
    (void)watching;
}

}  // namespace kovra
