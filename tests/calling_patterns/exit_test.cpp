// SPDX-License-Identifier: MIT
// exit() in a process with an open instance: it waits neither for the
// library's threads nor for calls in progress, whatever the thread that
// calls it is doing. Each case runs in a child process of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "kovra.h"
#include "line_bytes.h"
#include "pty.h"
#include "resources.h"

namespace kovra::test {
namespace {

using namespace std::chrono_literals;

// Runs `child` in a forked process and waits up to `limit` for it; its exit
// status, or -1 when it had to be killed (it hung).
template <class F>
int status_of_child(F&& child, std::chrono::milliseconds limit) {
    const pid_t pid = fork();
    if (pid == 0) {
        child();
        _exit(90);  // the child was meant to end inside `child`
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

extern "C" void exit_on_sigterm(int) { std::exit(0); }

// A SIGTERM handler that calls exit(0) while the main thread waits inside a
// send (the printer never answers: the send alone would take 4-5 s).
TEST(Exit, FromASignalHandlerWhileTheMainThreadIsInsideASend) {
    Pty pty;
    const int status = status_of_child([&] {
        signal(SIGTERM, exit_on_sigterm);
        if (KOVRA_ConfigurarPorta(pty.slave_path().c_str(), 9600, nullptr) != 1) _exit(3);
        std::thread([] {
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &term, nullptr);  // the main thread takes it
            std::this_thread::sleep_for(300ms);
            kill(getpid(), SIGTERM);
        }).detach();
        KOVRA_EnviarComando("never answered");
        _exit(4);  // the send ended first
    }, 3s);
    EXPECT_EQ(status, 0);
}

std::mutex g_app_mutex;
std::atomic<pid_t> g_callback_tid{0};
extern "C" void wait_for_the_application(int) {
    g_callback_tid = gettid();
    const std::lock_guard lock(g_app_mutex);
}

// exit(1) while the main thread holds the mutex that the reply callback is
// waiting for, as an application that guards its reply state does.
TEST(Exit, WhileTheCallbackWaitsForAMutexTheExitingThreadHolds) {
    Pty pty;
    const int status = status_of_child([&] {
        if (KOVRA_ConfigurarPorta(pty.slave_path().c_str(), 9600, wait_for_the_application) != 1) _exit(3);
        g_app_mutex.lock();
        write_all(pty.master(), frame_of({0x41}));
        // The callback does nothing else that sleeps.
        while (g_callback_tid.load() == 0) std::this_thread::yield();
        if (!wait_until_asleep(g_callback_tid.load())) _exit(5);
        std::exit(1);
    }, 3s);
    EXPECT_EQ(status, 1);
}

}  // namespace
}  // namespace kovra::test
