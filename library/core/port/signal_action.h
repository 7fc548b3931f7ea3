/* SPDX-License-Identifier: MIT */
// The process-wide SIGIO action the library installs, what it replaced, and
// the signal masks of the library's own threads.
#pragma once

#include <signal.h>

namespace kovra {

// Installs the library's SIGIO action for the process (SA_SIGINFO, empty
// mask, no SA_RESTART): it does what signal_handler_IO does, then passes the
// signal on to the action the application had, so that the application's
// own SIGIO reaches it as before set-up. That action (the one before any
// copy of the library installed one, sigio_copies.h) is kept for
// restore_sigio_action().
void install_sigio_action() noexcept;

// When the library's action is still SIGIO's: puts back the one the
// application had, or SIG_IGN where that was the default (whose action would
// end the process). For unloading and exit: no handler of the library, nor
// of another copy of it, stays behind.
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

// For the receiver thread: makes it the owner of `port`'s signals, then has
// the port raise SIGIO (O_ASYNC). The thread keeps SIGIO blocked, so the
// port's signal interrupts no thread, and a SIGIO sent to the process goes
// to the application's threads as before set-up.
void take_port_signal(int port) noexcept;

}  // namespace kovra
