#include "signal_action.h"

#include <signal.h>

#include <atomic>

#include "kovra.h"

namespace kovra {
namespace {

struct sigaction g_replaced {};
std::atomic<bool> g_installed{false};

}  // namespace

void install_sigio_action() noexcept {
    struct sigaction action {};
    action.sa_handler = signal_handler_IO;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocking calls see EINTR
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

}  // namespace kovra
