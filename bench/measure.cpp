// SPDX-License-Identifier: MIT
#include "measure.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace bench {

// Reads clocks, CPU times and context-switch counts of this process and reduces latency samples to
// a few statistics. A caller takes one cpu_mark before a loop and one after it; add_cpu adds the
// differences to a running result, so several phases can be summed. cpu_mark gets the switch
// counts from read_tasks and the times from the process and per-thread clocks. Times stay in
// nanoseconds until summarize turns them into microseconds.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void die(const std::string& what) {
    std::fprintf(stderr, "link_bench: %s\n", what.c_str());
    std::exit(1);
}

// The clock id as glibc's pthread_getcpuclockid encodes it (per-thread,
// scheduler time). Needed for the library's threads, whose pthread_t is not
// public.
int64_t thread_cpu_ns(pid_t tid) {
    const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
    timespec ts{};
    // A failed read counts as 0 and does not end the run, so both marks of a pair must be taken
    // while the thread is alive.
    if (clock_gettime(clock, &ts) != 0) return 0;
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int64_t process_cpu_ns() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto ns = [](const timeval& tv) { return int64_t{tv.tv_sec} * 1'000'000'000 + tv.tv_usec * 1000; };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
}

std::vector<Task> read_tasks() {
    std::vector<Task> tasks;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return tasks;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        Task t;
        t.tid = static_cast<pid_t>(std::atol(e->d_name));
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::getline(comm, t.name);
        std::ifstream status(base + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // The prefix test at position 0 matters: "nonvoluntary_ctxt_switches" contains the
            // shorter key, so a plain find would match both lines here.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                t.voluntary = std::atol(line.c_str() + line.find(':') + 1);
            else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                t.involuntary = std::atol(line.c_str() + line.find(':') + 1);
        }
        tasks.push_back(std::move(t));
    }
    closedir(dir);
    std::sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) { return a.tid < b.tid; });
    return tasks;
}

std::vector<pid_t> tids_named(std::string_view name) {
    std::vector<pid_t> out;
    // The match is exact, and Linux keeps at most 15 characters of a thread name, so a longer
    // `name` finds nothing.
    for (const auto& t : read_tasks())
        if (t.name == name) out.push_back(t.tid);
    return out;
}

void with_sigio_blocked(const std::function<void()>& start) {
    sigset_t io, old;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    pthread_sigmask(SIG_BLOCK, &io, &old);
    start();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Summary summarize(std::vector<int64_t> v) {
    Summary s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        // Nearest rank: 150 samples at 0.99 give ceil(148.5) = 149, so index 148; at 0.5 the index
        // is 74. The result is a real sample, not an interpolation.
        const auto k = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
        return static_cast<double>(v[std::min(v.size() - 1, k == 0 ? 0 : k - 1)]) / 1000.0;
    };
    s.min = static_cast<double>(v.front()) / 1000.0;
    s.median = at(0.5);
    s.p99 = at(0.99);
    s.max = static_cast<double>(v.back()) / 1000.0;
    s.empty = false;
    return s;
}

CpuMark cpu_mark(const std::vector<pid_t>& helper_tids, pid_t peer_tid) {
    CpuMark m;
    for (const auto& t : read_tasks()) {
        const long d = t.voluntary + t.involuntary;
        // The else-if chain counts a thread once, under the first role that fits; threads with no
        // role are left out.
        if (t.tid == gettid()) m.caller_switches += d;
        else if (t.tid == peer_tid) m.peer_switches += d;
        else if (std::find(helper_tids.begin(), helper_tids.end(), t.tid) != helper_tids.end())
            m.helper_switches += d;
    }
    m.wall = now_ns();
    m.process = process_cpu_ns();
    m.caller = thread_cpu_ns(gettid());
    for (pid_t t : helper_tids) m.helpers += thread_cpu_ns(t);
    // A peer_tid of 0 means no peer. The test is needed because the kernel takes thread id 0 in a
    // CPU clock as the calling thread.
    m.peer = peer_tid ? thread_cpu_ns(peer_tid) : 0;
    return m;
}

void add_cpu(ClientResults& r, const CpuMark& a, const CpuMark& b) {
    r.wall_ns += b.wall - a.wall;
    r.process_cpu_ns += b.process - a.process;
    r.caller_cpu_ns += b.caller - a.caller;
    r.helper_cpu_ns += b.helpers - a.helpers;
    r.peer_cpu_ns += b.peer - a.peer;
    r.caller_switches += b.caller_switches - a.caller_switches;
    r.helper_switches += b.helper_switches - a.helper_switches;
    r.peer_switches += b.peer_switches - a.peer_switches;
}

}  // namespace bench
