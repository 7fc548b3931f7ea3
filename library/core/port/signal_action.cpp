// SPDX-License-Identifier: MIT
#include "port/signal_action.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "kovra.h"
#include "base/shared_globals.h"
#include "port/sigio_copies.h"

namespace kovra {
namespace {

sigset_t asynchronous_signals() noexcept {
    sigset_t set;
    sigfillset(&set);
    for (const int sync : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&set, sync);
    return set;
}

bool is_function(const struct sigaction& action) noexcept {
    return (action.sa_flags & SA_SIGINFO) ||
           (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
}

const void* function_of(const struct sigaction& action) noexcept {
    if (!is_function(action)) return nullptr;
    return (action.sa_flags & SA_SIGINFO) ? reinterpret_cast<const void*>(action.sa_sigaction)
                                          : reinterpret_cast<const void*>(action.sa_handler);
}

// The library's SIGIO action: what signal_handler_IO does, then the action
// the application had, so that a SIGIO of its own (its O_ASYNC socket, a
// kill) reaches it as before set-up. The port's own signal never comes
// here: it stays with the receiver thread, which keeps it blocked.
void library_sigio(int signal_number, siginfo_t* info, void* context) {
    store_internal_read_flag(0);  // as signal_handler_IO
    const SigioCopy& copy = this_copy();
    if (!copy.known.load(std::memory_order_acquire)) return;
    const struct sigaction& to = copy.before[copy.slot.load(std::memory_order_acquire)];
    // SIG_IGN, and SIG_DFL, whose action would end the process: nothing more.
    if (!is_function(to)) return;
    sigset_t saved;
    (void)pthread_sigmask(SIG_BLOCK, &to.sa_mask, &saved);
    if (to.sa_flags & SA_SIGINFO) to.sa_sigaction(signal_number, info, context);
    else to.sa_handler(signal_number);
    (void)pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

bool is_ours(const struct sigaction& action) noexcept {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == library_sigio;
}

}  // namespace

void install_sigio_action() noexcept {
    SigioCopy& copy = this_copy();
    copy.action = library_sigio;
    struct sigaction action {};
    action.sa_sigaction = library_sigio;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;  // no SA_RESTART
    struct sigaction before {};
    if (sigaction(SIGIO, &action, &before) != 0 || is_ours(before)) return;
    // Another copy's action stands for the one that copy replaced: that
    // copy may be unloaded before this one.
    struct sigaction original = before;
    if (const SigioCopy* other = copy_owning(function_of(before))) {
        if (other->known.load(std::memory_order_acquire)) {
            original = other->before[other->slot.load(std::memory_order_acquire)];
        } else {
            original = {};
            original.sa_handler = SIG_DFL;
        }
    }
    // Set-ups run one at a time (the lifecycle lock), so this is the only writer.
    const unsigned next = 1 - copy.slot.load(std::memory_order_relaxed);
    copy.before[next] = original;
    copy.slot.store(next, std::memory_order_release);
    copy.known.store(true, std::memory_order_release);
}

void restore_sigio_action() noexcept {
    const SigioCopy& copy = this_copy();
    if (!copy.known.load(std::memory_order_acquire)) return;
    struct sigaction now {};
    if (sigaction(SIGIO, nullptr, &now) != 0 || !is_ours(now)) return;  // not ours now
    struct sigaction back = copy.before[copy.slot.load(std::memory_order_acquire)];
    if (!is_function(back) && back.sa_handler == SIG_DFL) {
        back = {};
        back.sa_handler = SIG_IGN;
        sigemptyset(&back.sa_mask);
    }
    (void)sigaction(SIGIO, &back, nullptr);
}

AsyncSignalsBlocked::AsyncSignalsBlocked() noexcept {
    const sigset_t all = asynchronous_signals();
    (void)pthread_sigmask(SIG_BLOCK, &all, &before_);
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() { (void)pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

void block_async_signals_for_life() noexcept {
    const sigset_t all = asynchronous_signals();
    (void)pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

void take_port_signal(int port) noexcept {
    // The owner first, then O_ASYNC: the port never signals the process as
    // a whole, so no thread of the application is interrupted by set-up.
    // SIGIO stays blocked here, so that a SIGIO meant for the application
    // (sent to the process) is never taken by this thread; the port's own
    // stays pending on it, and the receiver notes input by reading it.
    const f_owner_ex owner{F_OWNER_TID, gettid()};
    (void)fcntl(port, F_SETOWN_EX, &owner);
    (void)fcntl(port, F_SETFL, O_ASYNC);
}

}  // namespace kovra
