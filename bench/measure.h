/* SPDX-License-Identifier: MIT */
// What link_bench measures and how: one steady clock shared by every thread,
// per-thread CPU clocks and context switches, and summaries of the samples.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

int64_t now_ns();

[[noreturn]] void die(const std::string& what);

// The kernel's CPU clock of one thread of this process, by thread id.
int64_t thread_cpu_ns(pid_t tid);
int64_t process_cpu_ns();

struct Task {
    pid_t tid = 0;
    std::string name;
    long voluntary = 0;
    long involuntary = 0;
};

// Every thread of this process with its context-switch counts; the
// process-wide /proc/self/status counts only the main thread.
std::vector<Task> read_tasks();
std::vector<pid_t> tids_named(std::string_view name);

// Runs `start` with SIGIO blocked, so that threads it creates inherit the
// block: the library's port signals belong to the process under test, and a
// peer stands for a device on the far end of the line.
void with_sigio_blocked(const std::function<void()>& start);

struct Summary {
    double min = 0, median = 0, p99 = 0, max = 0;
    bool empty = true;
};

// In microseconds.
Summary summarize(std::vector<int64_t> v);

// The samples of one client, summed over its phases. "Helper" threads are
// the client's own background threads: the library's two, or the ones of
// the bare relay.
struct ClientResults {
    std::vector<int64_t> latency;          // call to reply in hand
    std::vector<int64_t> call_to_ack;      // kovra and relays: call -> printer's ACK written
    std::vector<int64_t> ack_to_return;    // kovra: printer's ACK written -> send returned
    std::vector<int64_t> sum_to_callback;  // kovra: reply checksum written -> callback
    std::vector<int64_t> last_to_fetch;    // last reply byte written -> reply in hand
    int64_t wall_ns = 0;                   // the measured loops only
    int64_t process_cpu_ns = 0;            // getrusage: every thread, the peer's too
    int64_t caller_cpu_ns = 0;             // the thread that calls the client
    int64_t helper_cpu_ns = 0;
    int64_t peer_cpu_ns = 0;
    long caller_switches = 0, helper_switches = 0, peer_switches = 0;
    long exchanges = 0;
};

struct CpuMark {
    int64_t process = 0, caller = 0, helpers = 0, peer = 0, wall = 0;
    long caller_switches = 0, helper_switches = 0, peer_switches = 0;
};

// Taken on the calling thread, just before and just after a measured loop.
CpuMark cpu_mark(const std::vector<pid_t>& helper_tids, pid_t peer_tid);
void add_cpu(ClientResults& r, const CpuMark& before, const CpuMark& after);

}  // namespace bench
