// The instance against the process around it: a child made by fork, and the
// library being unloaded.
#include <pthread.h>

#include "instance_gate.h"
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
    // Runs when the library is unloaded (and at exit): no thread of the
    // library may outlive its code, and SIGIO must not reach a handler that
    // is gone.
    ~ProcessHooks() {
        if (!on_library_thread()) close_instance();
        restore_sigio_action();
    }
};

}  // namespace

void register_process_hooks() noexcept {
    // Made at the first set-up, so that it is ended (at unload or exit)
    // before anything the instance uses.
    static ProcessHooks hooks;
}

}  // namespace kovra
