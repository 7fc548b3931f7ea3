/* SPDX-License-Identifier: MIT */
// Pieces shared by the long-running tests against the fault-injecting
// printer: resource counts, a callback recorder, payloads, and reading the
// printer's log back into what went over the wire.
#pragma once

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "wire/frame_receiver.h"
#include "kovra.h"
#include "printer_engine.h"
#include "resources.h"
#include "work_dir.h"

namespace kovra::soak {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline size_t open_descriptors() { return test::open_fds().size(); }
using test::thread_count;
inline size_t heap_in_use() { return mallinfo2().uordblks; }

// A kB figure from /proc/self/status ("VmRSS", "VmHWM").
inline long status_kb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

inline long env_number(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return *end == '\0' ? n : fallback;
}

// Lengths announced to the reply callback, which runs on the manager thread.
struct Callbacks {
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline std::vector<int> lengths;
    // Set once teardown has returned: a call after that is a fault.
    static inline std::atomic<bool> ended{false};
    static inline std::atomic<long> after_end{0};

    static void record(int length) {
        if (ended.load()) after_end.fetch_add(1);
        {
            std::lock_guard lock(mutex);
            lengths.push_back(length);
        }
        changed.notify_all();
    }
    static size_t count() {
        std::lock_guard lock(mutex);
        return lengths.size();
    }
    static bool wait_beyond(size_t seen, std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, wait, [&] { return lengths.size() > seen; });
    }
    static std::vector<int> snapshot() {
        std::lock_guard lock(mutex);
        return lengths;
    }
    // Gives the memory back too; only while no instance is open.
    static void reset() {
        std::lock_guard lock(mutex);
        std::vector<int>().swap(lengths);
    }
};

// One configure/teardown on a quiet line before anything is counted:
// sanitizer runtimes start threads and the C library allocates its buffers
// on first use.
inline bool warm_up(const test::WorkDir& dir) {
    vp::VirtualPrinter quiet{vp::Options{}};
    dir.write_ports_ini(quiet.slave_path());
    if (KOVRA_ConfigurarInterface(Callbacks::record) != 1) return false;
    KOVRA_DestruirInterface();
    return true;
}

// A payload that names its exchange (so each frame in the printer's log can
// be told apart) followed by random bytes, runs of equal bytes and control
// bytes included.
inline Bytes make_payload(long number, std::mt19937_64& rng) {
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) on "text" + std::string.
    std::string tag = "#";
    tag += std::to_string(number);
    tag += ';';
    Bytes p(tag.begin(), tag.end());
    const size_t target = rng() % 10 == 0 ? 64 + rng() % 400 : rng() % 48;
    while (p.size() < target) {
        const auto b = static_cast<unsigned char>(rng());
        const size_t run = rng() % 4 == 0 ? 2 + rng() % 40 : 1;
        p.insert(p.end(), run, b);
    }
    return p;
}

inline Bytes decoded(const Bytes& frame) {
    if (frame.size() > LINK_BUFFER_SIZE) return {};
    Bytes buf(LINK_BUFFER_SIZE, 0);
    std::copy(frame.begin(), frame.end(), buf.begin());
    const int n = unformat_command(buf.data(), static_cast<int>(frame.size()));
    buf.resize(static_cast<size_t>(n > 0 ? n : 0));
    return buf;
}

// Everything the printer wrote, in order, from its log.
inline Bytes wire_from_log(const std::vector<vp::Event>& log) {
    Bytes wire;
    for (const auto& e : log) {
        if (e.kind == vp::EventKind::noise_sent || e.kind == vp::EventKind::answer_sent ||
            e.kind == vp::EventKind::reply_sent)
            wire.insert(wire.end(), e.raw.begin(), e.raw.end());
    }
    return wire;
}

// What a host following the protocol takes from that byte stream: the
// payload of every frame it completes and accepts, in order, and how many
// answers (ACK or NAK) it sees.
struct HostView {
    std::vector<Bytes> accepted;
    long answers = 0;
    long rejected = 0;
};
inline HostView replay(const Bytes& wire) {
    HostView v;
    FrameReceiver receiver;
    for (unsigned char b : wire) {
        switch (receiver.feed(b)) {
            case FrameReceiver::Event::Ack:
            case FrameReceiver::Event::Nak:
            case FrameReceiver::Event::AckInFrame:
            case FrameReceiver::Event::NakInFrame:
                ++v.answers;
                break;
            case FrameReceiver::Event::Frame: {
                const auto f = receiver.frame();
                Bytes payload = decoded(Bytes(f.begin(), f.end()));
                if (payload.empty()) ++v.rejected;
                else v.accepted.push_back(std::move(payload));
                break;
            }
            case FrameReceiver::Event::Overlong: ++v.rejected; break;
            case FrameReceiver::Event::None: break;
        }
    }
    return v;
}

// Faults counted by kind over the log: answer faults from the answers (and
// withheld answers), reply faults from the replies as sent, noise from the
// noise itself.
inline std::vector<long> faults_by_kind(const std::vector<vp::Event>& log) {
    std::vector<long> n(vp::kFaultKinds, 0);
    const vp::Faults noise = static_cast<vp::Faults>(vp::Fault::noise);
    for (const auto& e : log) {
        vp::Faults f = 0;
        if (e.kind == vp::EventKind::noise_sent) f = noise;
        else if (e.kind == vp::EventKind::answer_sent || e.kind == vp::EventKind::answer_withheld ||
                 e.kind == vp::EventKind::reply_sent)
            f = e.faults & ~noise;
        for (int i = 0; i < vp::kFaultKinds; ++i)
            if (f & (1u << i)) ++n[static_cast<size_t>(i)];
    }
    return n;
}

}  // namespace kovra::soak
