// The instance against the process around it: a child made by fork, and the
// library being unloaded.
#include <pthread.h>

#include "instance_gate.h"
#include "process_exit.h"
#include "signal_action.h"

namespace kovra {

void close_instance() noexcept;

namespace {

// In a child the instance is the parent's: its threads were not copied, and
// its descriptors are copies that would keep the parent's port (and its
// lock) open. They are closed at once, without touching the lock, the
// exclusive mode or the stop descriptors, which the parent's link still
// uses. The record itself is left alone: its locks may be copies of held
// ones.
void forget_instance_in_child() noexcept {
    if (Instance* inherited = reset_gate_after_fork()) inherited->drop_descriptors_after_fork();
}

struct ProcessHooks {
    ProcessHooks() noexcept { (void)pthread_atfork(nullptr, nullptr, forget_instance_in_child); }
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
