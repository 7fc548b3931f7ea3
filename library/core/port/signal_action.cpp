#include "port/signal_action.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "kovra.h"

namespace kovra {
namespace {

struct sigaction g_replaced {};
std::atomic<bool> g_installed{false};

sigset_t asynchronous_signals() noexcept {
    sigset_t set;
    sigfillset(&set);
    for (const int sync : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&set, sync);
    return set;
}

}  // namespace

void install_sigio_action() noexcept {
    struct sigaction action {};
    action.sa_handler = signal_handler_IO;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART; only the receiver thread takes it
    struct sigaction before {};
    if (sigaction(SIGIO, &action, &before) != 0) return;
    const bool ours = !(before.sa_flags & SA_SIGINFO) && before.sa_handler == signal_handler_IO;
    // Set-ups run one at a time (the lifecycle lock), so this is the only writer.
    if (!ours && !g_installed.load(std::memory_order_acquire)) {
        g_replaced = before;
        g_installed.store(true, std::memory_order_release);
    }
}

void restore_sigio_action() noexcept {
    if (!g_installed.load(std::memory_order_acquire)) return;
    struct sigaction now {};
    if (sigaction(SIGIO, nullptr, &now) != 0) return;
    if ((now.sa_flags & SA_SIGINFO) || now.sa_handler != signal_handler_IO) return;  // not ours now
    struct sigaction back = g_replaced;
    if (!(back.sa_flags & SA_SIGINFO) && back.sa_handler == SIG_DFL) {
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
    const f_owner_ex owner{F_OWNER_TID, gettid()};
    (void)fcntl(port, F_SETOWN_EX, &owner);
    (void)fcntl(port, F_SETFL, O_ASYNC);
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    (void)pthread_sigmask(SIG_UNBLOCK, &io, nullptr);
}

}  // namespace kovra
