// The process-wide SIGIO action the library installs, what it replaced, and
// the signal masks of the library's own threads.
#pragma once

#include <signal.h>

namespace kovra {

// Installs signal_handler_IO for SIGIO (empty mask, no SA_RESTART). The
// action it replaces the first time is kept for restore_sigio_action().
void install_sigio_action() noexcept;

// When the library's handler is still the SIGIO action: puts back the one it
// replaced, or SIG_IGN where that was the default (whose action would end
// the process). For unloading and exit: no handler of the library stays
// behind.
void restore_sigio_action() noexcept;

// Blocks every asynchronous signal on the calling thread while it lives, so
// that a thread created meanwhile starts with them blocked: the library's
// threads never take a signal meant for the application. Signals that report
// a fault of the thread itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
// SIGSYS) stay deliverable.
class AsyncSignalsBlocked {
public:
    AsyncSignalsBlocked() noexcept;
    ~AsyncSignalsBlocked();
    AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
    AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

private:
    sigset_t before_;
};

// For a library thread, at its start: blocks every asynchronous signal for
// the thread's life (whatever mask it inherited).
void block_async_signals_for_life() noexcept;

// For the receiver thread: unblocks SIGIO on it and makes it the owner of
// `port`'s signals, then has the port raise SIGIO (O_ASYNC), so that the
// port's SIGIO interrupts no other thread, set-up included.
void take_port_signal(int port) noexcept;

}  // namespace kovra
