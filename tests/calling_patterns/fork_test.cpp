// SPDX-License-Identifier: MIT
// fork while other threads are inside the library: the child finds no lock
// held by a thread it does not have, and none of the parent's instance.
// Each case forks many times from the main thread and counts the children
// that show the fault.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "settings/alias_paths.h"
#include "kovra.h"
#include "line_bytes.h"
#include "pty.h"
#include "resources.h"
#include "work_dir.h"

namespace kovra::test {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxFd = 1024;

// The sanitizers' allocators, unlike the C library's, may be left locked by
// another thread in a child of a multi-threaded fork: there the children
// stay off the heap.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kChildMayAllocate = false;
#else
constexpr bool kChildMayAllocate = true;
#endif

// Exit status of `pid`; -1 when it did not end within `limit` (it is then
// killed: a child stuck on a lock).
int status_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// Descriptors open now, looked up without the heap (usable in a child).
using FdSet = std::array<bool, kMaxFd>;
void note_open_fds(FdSet& open) {
    for (int fd = 0; fd < kMaxFd; ++fd) open[fd] = fcntl(fd, F_GETFD) != -1;
}

struct Tally {
    int stuck = 0;   // did not end in time
    int faulty = 0;  // ended with a failure status
    std::string first_failure;
    std::chrono::microseconds longest_fork{0};  // for the record, not judged
};

// Forks `forks` children from this thread while `busy` runs on another;
// each child runs `child` and exits with its result.
template <class Busy, class Child>
Tally fork_while(int forks, Busy busy, Child child) {
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop.load()) busy();
    });
    Tally tally;
    for (int i = 0; i < forks; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0) _exit(child());
        tally.longest_fork = std::max(tally.longest_fork,
                                      std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - start));
        const int status = status_within(pid, 5s);
        if (status == 0) continue;
        if (status == -1) ++tally.stuck; else ++tally.faulty;
        if (tally.first_failure.empty())
            tally.first_failure = status == -1 ? "stuck" : "status " + std::to_string(status);
    }
    stop = true;
    other.join();
    ::testing::Test::RecordProperty("longest_fork_us", static_cast<int>(tally.longest_fork.count()));
    return tally;
}

TEST(Fork, AChildFindsTheAliasLockFreeWhileAnotherThreadReadsPortsIni) {
    Pty pty;
    WorkDir dir;
    dir.write_ports_ini(pty.slave_path(), "/dev/null");
    constexpr int kForks = 100;
    const Tally tally = fork_while(kForks, [] { (void)int_read(); },
                                   [&]() -> int {
                                       // Not left held by the parent's reading thread.
                                       if (!alias_mutex().try_lock()) return 1;
                                       alias_mutex().unlock();
                                       if (!kChildMayAllocate) return 0;
                                       if (int_read() != 1) return 2;
                                       return std::strcmp(DevX, pty.slave_path().c_str()) == 0 ? 0 : 3;
                                   });
    EXPECT_EQ(tally.stuck + tally.faulty, 0)
        << tally.stuck << " of " << kForks << " children stuck, " << tally.faulty
        << " failed (first: " << tally.first_failure << ")";
}

TEST(Fork, AChildKeepsNoDescriptorOfAnInstanceBeingSetUpOrEnded) {
    Pty pty;
    FdSet before{};
    note_open_fds(before);
    std::atomic<int> cycles{0};
    constexpr int kForks = 300;
    const Tally tally = fork_while(
        kForks,
        [&] {
            if (KOVRA_ConfigurarPorta(pty.slave_path().c_str(), 9600, nullptr) == 1) ++cycles;
            KOVRA_DestruirInterface();
        },
        [&]() -> int {
            FdSet now{};
            note_open_fds(now);
            for (int fd = 0; fd < kMaxFd; ++fd)
                if (now[fd] && !before[fd]) return 1;
            return 0;
        });
    EXPECT_GT(cycles.load(), 0);
    EXPECT_EQ(tally.stuck + tally.faulty, 0)
        << tally.faulty << " of " << kForks << " children kept descriptors, " << tally.stuck
        << " stuck (first: " << tally.first_failure << ")";
    // And the port is free for the parent again.
    ASSERT_EQ(KOVRA_ConfigurarPorta(pty.slave_path().c_str(), 9600, nullptr), 1) << KOVRA_UltimoErro();
    KOVRA_DestruirInterface();
}

// A fork waits only for descriptors being made or closed, never for a call
// or a callback: here teardown waits for the callback, which forks.
std::atomic<int> g_callback_state{0};  // 1 inside, 2 forked, 3 child reaped
std::atomic<pid_t> g_teardown_tid{0};
void forking_callback(int) {
    if (g_callback_state.exchange(1) != 0) return;
    // Until teardown waits for this thread: asleep only there.
    while (g_teardown_tid.load() == 0) std::this_thread::yield();
    (void)wait_until_asleep(g_teardown_tid.load());
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    g_callback_state = 2;
    if (pid > 0 && status_within(pid, 5s) == 0) g_callback_state = 3;
}

TEST(Fork, AForkFromTheReplyCallbackDuringTeardownGoesThrough) {
    Pty pty;
    ASSERT_EQ(KOVRA_ConfigurarPorta(pty.slave_path().c_str(), 9600, forking_callback), 1);
    pty.write_master(frame_of({'r'}));
    for (int i = 0; i < 400 && g_callback_state.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(g_callback_state.load(), 1) << "the callback did not run";
    auto teardown = std::async(std::launch::async, [] {
        g_teardown_tid = gettid();
        KOVRA_DestruirInterface();
    });
    if (teardown.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "teardown and the callback's fork wait for each other";
        std::_Exit(1);
    }
    EXPECT_EQ(g_callback_state.load(), 3);
    EXPECT_EQ(main_data, nullptr);
}

}  // namespace
}  // namespace kovra::test
