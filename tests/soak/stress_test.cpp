// SPDX-License-Identifier: MIT
// Several application threads call every exported instance and file function
// at random, for a bounded time (KOVRA_STRESS_SECONDS, default 20; the
// printer's faults and the threads' choices follow KOVRA_STRESS_SEED),
// against the fault-injecting printer echoing every frame; then one thread
// sends and fetches against a printer with fixed faults. What must hold
// whatever the timing:
//  - every call returns: a watchdog aborts, naming the call, once one
//    overstays its bound by far; a send returns within 15 s + 100 ms, a
//    fetch within its time-out + 1 s, a teardown (unless a reply callback
//    was running) within 100 ms as a median and 1 s each, and a call that a
//    teardown ends returns 0 with ECANCELED within 100 ms of that teardown's
//    start as a median, 1 s each;
//  - every failure gives one of the errno values that call may give here and
//    a non-empty KOVRA_UltimoErro; a success leaves errno and that text as
//    they were;
//  - every fetched byte belongs to a whole echoed payload that was sent, the
//    payloads of one instance's life come in the order the printer wrote
//    them, and none more often than the printer wrote it;
//  - each send's result is the printer's answer to that send's own frame;
//  - set-ups succeed one at a time, with a teardown between two successes;
//  - in the final phase every acknowledged reply is fetched, so every send
//    that returned 1 brings its echo (unless the printer gave the echo up);
//  - descriptors and threads are back where they started.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "soak_support.h"
#include "work_dir.h"

namespace kovra::soak {
namespace {

constexpr int kWorkers = 5;
constexpr auto kSendBound = 15s + 100ms;  // three transmissions of 4-5 s each
// A teardown, and the calls it ends, take well under 100 ms: the median is
// held to that, and every one to a bound that a busy machine's scheduling
// (two busy loops beside a ThreadSanitizer build) cannot reach but a call
// left waiting would.
constexpr auto kWakeBound = 100ms;
constexpr auto kWakeLimit = 1s;
constexpr auto kHangLimit = 5s;           // calls with no time-out of their own
constexpr auto kHangGrace = 10s;          // past its bound by this, a call is hung
constexpr Clock::duration kStormSpan = 20ms;
constexpr int kUntouched = 9999;  // errno before each call: no call sets it
constexpr std::array kBauds{9600, 19200, 38400, 57600, 115200};

// ---- payloads --------------------------------------------------------------

// "<id:n>" and n body bytes drawn from the id, so that a fetched byte stream
// can be cut back into payloads and each one checked without knowing who
// sent it. The body never holds '<', so a '<' always starts a payload, nor
// NUL, so every payload goes as a text too.
constexpr unsigned char kMark = '<';

Bytes body_for(std::uint64_t seed, long id) {
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(id));
    const size_t n = rng() % 10 == 0 ? 40 + rng() % 360 : rng() % 40;
    Bytes b;
    b.reserve(n);
    while (b.size() < n) {
        const auto c = static_cast<unsigned char>(1 + rng() % 255);
        if (c == kMark) continue;
        // Runs, for the printer's repeat pairs; control bytes come by chance.
        const size_t run = rng() % 5 == 0 ? 2 + rng() % 30 : 1;
        b.insert(b.end(), std::min(run, n - b.size()), c);
    }
    return b;
}

std::string head_for(long id, size_t body_size) {
    return "<" + std::to_string(id) + ":" + std::to_string(body_size) + ">";
}

Bytes payload_for(std::uint64_t seed, long id) {
    const Bytes body = body_for(seed, id);
    const std::string head = head_for(id, body.size());
    Bytes p(head.begin(), head.end());
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// The id a payload starts with, if it is one of ours.
std::optional<long> id_in(const Bytes& payload) {
    if (payload.size() < 4 || payload[0] != kMark) return std::nullopt;
    long id = 0;
    size_t i = 1;
    for (; i < payload.size() && i < 20 && payload[i] >= '0' && payload[i] <= '9'; ++i)
        id = id * 10 + (payload[i] - '0');
    if (i == 1 || i >= payload.size() || payload[i] != ':') return std::nullopt;
    return id;
}

// ---- what the threads record -------------------------------------------------

struct Outcome {
    long result = 0;
    int error = 0;
    Clock::time_point t0, t1;
    Clock::duration took() const { return t1 - t0; }
};

struct SendRecord {
    long id;
    Outcome o;
};

struct Records {
    std::vector<SendRecord> sends;
    std::vector<Outcome> setups;               // KOVRA_ConfigurarInterface/Porta on the line
    std::vector<Outcome> teardowns;            // result 1: a reply callback was running
    std::vector<Outcome> cancelled;            // sends and fetches ended by a teardown
    std::vector<Clock::duration> fetch_waits;  // fetches with a time-out, by how long they took
    std::map<std::string, long> tally;         // "function result" -> calls

    void merge(Records&& r) {
        auto append = [](auto& to, auto& from) { to.insert(to.end(), from.begin(), from.end()); };
        append(sends, r.sends);
        append(setups, r.setups);
        append(teardowns, r.teardowns);
        append(cancelled, r.cancelled);
        append(fetch_waits, r.fetch_waits);
        for (const auto& [k, n] : r.tally) tally[k] += n;
    }
};

// Faults found on any thread, reported by the test's own thread at the end.
class Problems {
public:
    void add(std::string what) {
        std::lock_guard lock(mutex_);
        if (list_.size() < kShown)
            list_.push_back(std::move(what));
        else
            ++unshown_;
    }
    void report() const {
        std::lock_guard lock(mutex_);
        for (const auto& p : list_) ADD_FAILURE() << p;
        if (unshown_ > 0) ADD_FAILURE() << "and " << unshown_ << " more faults like these";
    }

private:
    static constexpr size_t kShown = 40;
    mutable std::mutex mutex_;
    std::vector<std::string> list_;
    long unshown_ = 0;
};

// What one thread is calling right now, for the watchdog.
struct Slot {
    std::atomic<const char*> call{nullptr};
    std::atomic<Clock::rep> since{0};
    std::atomic<Clock::rep> limit{0};

    void enter(const char* name, Clock::duration bound) {
        since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        limit.store((bound + kHangGrace).count(), std::memory_order_relaxed);
        call.store(name, std::memory_order_release);
    }
    void leave() { call.store(nullptr, std::memory_order_release); }
};

struct Chunk {
    Bytes bytes;
    Clock::time_point t0, t1;
};

struct Shared;

// One calling thread: its watchdog slot, its records, and the reason its
// last failure left (a success must leave it as it was).
class Caller {
public:
    Caller(Shared& state, Slot& slot, std::uint64_t seed, bool track_reason)
        : shared(state), rng(seed), slot_(slot), track_reason_(track_reason) {}

    template <class F>
    Outcome call(const char* name, Clock::duration bound, F&& f) {
        slot_.enter(name, bound);
        Outcome o;
        errno = kUntouched;
        o.t0 = Clock::now();
        o.result = static_cast<long>(f());
        o.error = errno;
        o.t1 = Clock::now();
        slot_.leave();
        return o;
    }

    // Tallies the call and checks its errno and reason.
    void judge(const char* name, const Outcome& o, bool failed, std::initializer_list<int> allowed);
    void problem(std::string what);

    Shared& shared;
    std::mt19937_64 rng;
    Records rec;

private:
    Slot& slot_;
    bool track_reason_;
    std::string reason_;
};

struct Shared {
    Shared(std::uint64_t seed_, std::string line_, Clock::time_point end_)
        : seed(seed_), line(std::move(line_)), end(end_) {}

    const std::uint64_t seed;
    const std::string line;  // the chaos printer's slave
    const Clock::time_point end;
    std::atomic<long> next_id{0};
    // A storm: every thread that sees it within kStormSpan sets up or tears
    // down, so that these calls meet each other.
    std::atomic<long> storm{0};
    std::atomic<Clock::rep> storm_began{0};
    std::atomic<bool> final_phase{false};
    std::array<Slot, kWorkers + 2> slots;  // the workers, the reply callback, the test's thread
    Problems problems;

    // Held across every fetch that may take bytes, so that the ledger is the
    // reply stream in the order the library handed it out.
    std::mutex ledger_mutex;
    std::vector<Chunk> ledger;

    std::atomic<int> callbacks_running{0};
    std::atomic<long> callback_starts{0};
    std::optional<Caller> in_callback;  // used on the manager thread only
    std::mutex final_mutex;
    std::vector<int> final_lengths;
};

std::atomic<Shared*> g_shared{nullptr};

std::string errno_name(int e) {
    if (e == 0) return "errno 0";
    const char* name = strerrorname_np(e);
    return name ? name : "errno " + std::to_string(e);
}

void Caller::problem(std::string what) { shared.problems.add(std::move(what)); }

void Caller::judge(const char* name, const Outcome& o, bool failed,
                   std::initializer_list<int> allowed) {
    ++rec.tally[std::string(name) + " " + (failed ? errno_name(o.error) : "ok")];
    if (!failed) {
        if (o.error != kUntouched)
            problem(std::string(name) + " succeeded but changed errno to " + errno_name(o.error));
        const char* now = KOVRA_UltimoErro();
        if (track_reason_ && reason_ != now)
            problem(std::string(name) + " succeeded but changed KOVRA_UltimoErro from '" + reason_ +
                    "' to '" + now + "'");
        return;
    }
    const char* why = KOVRA_UltimoErro();
    if (why == nullptr || *why == '\0') {
        problem(std::string(name) + " failed (" + errno_name(o.error) + ") without a reason");
        reason_.clear();
    } else {
        reason_ = why;
    }
    if (std::find(allowed.begin(), allowed.end(), o.error) == allowed.end())
        problem(std::string(name) + " failed with " + errno_name(o.error) + ": " + reason_);
}

// ---- the calls ----------------------------------------------------------------

void on_reply(int length);

kovra_callback some_callback(Caller& c) { return c.rng() % 4 == 0 ? nullptr : on_reply; }

void setup_from_file(Caller& c) {
    const kovra_callback cb = some_callback(c);
    const Outcome o = c.call("KOVRA_ConfigurarInterface", kHangLimit,
                             [&] { return KOVRA_ConfigurarInterface(cb); });
    // Busy: one of the threads holds the line through KOVRA_AbrirUART.
    c.judge("KOVRA_ConfigurarInterface", o, o.result != 1, {EALREADY, EBUSY});
    c.rec.setups.push_back(o);
}

void setup_from_path(Caller& c) {
    const kovra_callback cb = some_callback(c);
    const int baud = kBauds[c.rng() % kBauds.size()];
    const Outcome o = c.call("KOVRA_ConfigurarPorta", kHangLimit, [&] {
        return KOVRA_ConfigurarPorta(c.shared.line.c_str(), baud, cb);
    });
    c.judge("KOVRA_ConfigurarPorta", o, o.result != 1, {EALREADY, EBUSY});
    c.rec.setups.push_back(o);
}

void send(Caller& c) {
    const long id = c.shared.next_id.fetch_add(1);
    const Bytes p = payload_for(c.shared.seed, id);
    const bool text = c.rng() % 4 == 0;
    const char* name = text ? "KOVRA_EnviarComando" : "KOVRA_EnviarDados";
    const std::string s(p.begin(), p.end());
    const Outcome o = c.call(name, kSendBound, [&] {
        return text ? KOVRA_EnviarComando(s.c_str())
                    : KOVRA_EnviarDados(p.data(), static_cast<int>(p.size()));
    });
    c.judge(name, o, o.result != 1, {ENOTCONN, ECANCELED, ETIMEDOUT, EPROTO});
    if (o.took() > kSendBound)
        c.problem(std::string(name) + " took " +
                  std::to_string(std::chrono::duration<double>(o.took()).count()) + " s");
    if (o.result != 1 && o.error == ECANCELED) c.rec.cancelled.push_back(o);
    c.rec.sends.push_back({id, o});
}

// Calls that each refuse their arguments with one errno, or with `first`
// when the state of the instance is checked before them (ENOTCONN with none
// open, EALREADY with one).
struct Refusal {
    const char* name;
    long (*call)();
    int error;
    int first = 0;
};

void refuse(Caller& c, const Refusal& r) {
    const Outcome o = c.call(r.name, kHangLimit, r.call);
    if (o.result > 0) c.problem(std::string(r.name) + " accepted what it must refuse");
    c.judge(r.name, o, true, {r.error, r.first ? r.first : r.error});
}

void setup_refused(Caller& c) {
    static const std::string too_long(PATH_MAX, 'x');
    static const Refusal kCases[] = {
        {"KOVRA_ConfigurarPorta (refused)",
         [] { return long{KOVRA_ConfigurarPorta(nullptr, 115200, on_reply)}; }, ENOENT},
        {"KOVRA_ConfigurarPorta (refused)",
         [] { return long{KOVRA_ConfigurarPorta("", 115200, on_reply)}; }, ENOENT},
        {"KOVRA_ConfigurarPorta (refused)",
         [] { return long{KOVRA_ConfigurarPorta(too_long.c_str(), 115200, on_reply)}; },
         ENAMETOOLONG},
        {"KOVRA_ConfigurarPorta (refused)",
         [] {
             const char* line = g_shared.load()->line.c_str();  // at a speed it cannot have
             return long{KOVRA_ConfigurarPorta(line, 1234, on_reply)};
         },
         EINVAL},
        {"KOVRA_ConfigurarPorta (refused)",
         [] { return long{KOVRA_ConfigurarPorta("ports.ini", 9600, on_reply)}; }, ENOTTY, EALREADY},
        {"KOVRA_ConfigurarPorta (refused)",
         [] { return long{KOVRA_ConfigurarPorta("/nonexistent/kovra-stress", 9600, on_reply)}; },
         ENOENT, EALREADY},
    };
    refuse(c, kCases[c.rng() % std::size(kCases)]);
}

void send_refused(Caller& c) {
    static const std::string too_long(LINK_BUFFER_SIZE + 1, 'x');
    static const Bytes too_wide(700, KOVRA_STX);  // every byte escaped: 1403 bytes on the line
    static const Refusal kCases[] = {
        {"KOVRA_EnviarComando (refused)", [] { return long{KOVRA_EnviarComando(nullptr)}; },
         EINVAL},
        {"KOVRA_EnviarComando (refused)",
         [] { return long{KOVRA_EnviarComando(too_long.c_str())}; }, EMSGSIZE},
        {"KOVRA_EnviarDados (refused)", [] { return long{KOVRA_EnviarDados(nullptr, 5)}; }, EINVAL,
         ENOTCONN},
        {"KOVRA_EnviarDados (refused)",
         [] { return long{KOVRA_EnviarDados(too_wide.data(), static_cast<int>(too_wide.size()))}; },
         EMSGSIZE, ENOTCONN},
    };
    refuse(c, kCases[c.rng() % std::size(kCases)]);
}

// A fetch that may take reply bytes; they go to the ledger in the order taken.
void fetch_into_ledger(Caller& c, int timeout, int capacity, bool from_callback) {
    std::unique_lock ledger(c.shared.ledger_mutex, std::defer_lock);
    // The callback never waits for the ledger: it would hold up the replies.
    if (!from_callback)
        ledger.lock();
    else if (!ledger.try_lock())
        return;
    std::array<unsigned char, LINK_BUFFER_SIZE> buf;
    const Outcome o = c.call("KOVRA_ObterRetorno", std::chrono::seconds(timeout) + kWakeLimit,
                             [&] { return KOVRA_ObterRetorno(buf.data(), capacity, timeout); });
    if (o.result > 0) {
        if (o.result > capacity) c.problem("KOVRA_ObterRetorno returned more than the capacity");
        c.shared.ledger.push_back(
            {Bytes(buf.begin(), buf.begin() + std::min<long>(o.result, capacity)), o.t0, o.t1});
    }
    ledger.unlock();
    c.judge("KOVRA_ObterRetorno", o, o.result <= 0, {ENOTCONN, ECANCELED, EAGAIN});
    if (o.took() > std::chrono::seconds(timeout) + kWakeLimit)
        c.problem("KOVRA_ObterRetorno with time-out " + std::to_string(timeout) + " s took " +
                  std::to_string(std::chrono::duration<double, std::milli>(o.took()).count()) +
                  " ms");
    if (o.result <= 0 && o.error == ECANCELED) c.rec.cancelled.push_back(o);
    if (timeout > 0) c.rec.fetch_waits.push_back(o.took());
    // Holding the ledger, nobody else takes the bytes this fetch waits for.
    if (o.result <= 0 && o.error == EAGAIN && o.took() < std::chrono::seconds(timeout) - 10ms)
        c.problem("KOVRA_ObterRetorno with time-out " + std::to_string(timeout) +
                  " s gave EAGAIN after " +
                  std::to_string(std::chrono::duration<double, std::milli>(o.took()).count()) +
                  " ms");
}

void fetch(Caller& c) {
    const int timeout = c.rng() % 4 == 0 ? 1 : 0;
    const int capacity = c.rng() % 10 < 7 ? LINK_BUFFER_SIZE : 1 + static_cast<int>(c.rng() % 64);
    fetch_into_ledger(c, timeout, capacity, false);
}

void fetch_refused(Caller& c) {
    static unsigned char buf[16];
    static const Refusal kCases[] = {
        {"KOVRA_ObterRetorno (refused)", [] { return long{KOVRA_ObterRetorno(nullptr, 16, 0)}; },
         EINVAL},
        {"KOVRA_ObterRetorno (refused)", [] { return long{KOVRA_ObterRetorno(buf, 0, 0)}; },
         EINVAL},
        {"KOVRA_ObterRetorno (refused)", [] { return long{KOVRA_ObterRetorno(buf, -5, 1)}; },
         EINVAL},
    };
    refuse(c, kCases[c.rng() % std::size(kCases)]);
}

void teardown(Caller& c) {
    // Teardown waits for a running callback; such a teardown is not held
    // to the bound.
    const bool running = c.shared.callbacks_running.load() > 0;
    const long starts = c.shared.callback_starts.load();
    Outcome o = c.call("KOVRA_DestruirInterface", kWakeLimit, [] {
        KOVRA_DestruirInterface();
        return 0;
    });
    o.result = running || c.shared.callback_starts.load() != starts;
    c.judge("KOVRA_DestruirInterface", o, false, {});
    if (o.took() > kWakeLimit && o.result == 0)
        c.problem("KOVRA_DestruirInterface took " +
                  std::to_string(std::chrono::duration<double, std::milli>(o.took()).count()) +
                  " ms with no callback running");
    c.rec.teardowns.push_back(o);
}

void read_settings(Caller& c) {
    char port[10] = {}, speed[10] = {};
    const Outcome o =
        c.call("read_config_file", kHangLimit, [&] { return read_config_file(port, speed); });
    // KOVRA.ini is only ever replaced whole, so every read finds a whole file.
    c.judge("read_config_file", o, o.result != 1, {});
    if (o.result != 1) return;
    const bool speed_known = std::any_of(kBauds.begin(), kBauds.end(),
                                         [&](int b) { return std::to_string(b) == speed; });
    if (std::string(port) != "COMX" || !speed_known)
        c.problem(std::string("read_config_file read '") + port + "' '" + speed + "'");
}

void read_aliases(Caller& c) {
    const Outcome o = c.call("int_read", kHangLimit, [] { return int_read(); });
    c.judge("int_read", o, o.result != 1, {});
}

void write_settings(Caller& c) {
    // COMX only: a KOVRA.ini naming COM1-COM4 would have a set-up on another
    // thread open a fixed port.
    const int speed = static_cast<int>(c.rng() % 5);
    const Outcome o = c.call("write_config", kHangLimit, [&] { return write_config(4, speed); });
    c.judge("write_config", o, o.result != 1, {});
}

void write_settings_refused(Caller& c) {
    static constexpr std::array<std::array<int, 2>, 3> kCases{{{6, 0}, {-1, 4}, {4, 5}}};
    const auto& k = kCases[c.rng() % kCases.size()];
    const Outcome o =
        c.call("write_config (refused)", kHangLimit, [&] { return write_config(k[0], k[1]); });
    if (o.result != 0) c.problem("write_config wrote indices out of range");
    c.judge("write_config (refused)", o, true, {EINVAL});
}

void direct(Caller& c) {
    const int speed = static_cast<int>(c.rng() % 5);
    const Outcome o =
        c.call("KOVRA_AbrirUART", kHangLimit, [&] { return KOVRA_AbrirUART(4, speed); });
    // Busy while an instance (or another thread's KOVRA_AbrirUART) holds the line.
    c.judge("KOVRA_AbrirUART", o, o.result < 0, {EBUSY});
    if (o.result < 0) return;
    const int fd = static_cast<int>(o.result);
    // Printable: never a byte the printer would take for a frame or an answer.
    const char byte = static_cast<char>(' ' + c.rng() % 95);
    const Outcome b =
        c.call("KOVRA_EnviarByte", kHangLimit, [&] { return KOVRA_EnviarByte(byte, fd); });
    c.judge("KOVRA_EnviarByte", b, b.result != 1, {EAGAIN});
    ::close(fd);
}

void direct_refused(Caller& c) {
    // Never a fixed port: indices out of range, or COMX at a speed out of range.
    static const Refusal kCases[] = {
        {"KOVRA_AbrirUART (refused)", [] { return long{KOVRA_AbrirUART(6, 0)}; }, EINVAL},
        {"KOVRA_AbrirUART (refused)", [] { return long{KOVRA_AbrirUART(-1, 0)}; }, EINVAL},
        {"KOVRA_AbrirUART (refused)", [] { return long{KOVRA_AbrirUART(4, 5)}; }, EINVAL},
        {"KOVRA_AbrirUART (refused)", [] { return long{KOVRA_AbrirUART(4, -1)}; }, EINVAL},
        {"KOVRA_EnviarByte (refused)", [] { return long{KOVRA_EnviarByte('x', -1)}; }, EBADF},
    };
    refuse(c, kCases[c.rng() % std::size(kCases)]);
}

void codec(Caller& c) {
    Bytes p(1 + c.rng() % 598);
    for (auto& b : p) b = static_cast<unsigned char>(c.rng());
    int frame_length = -1;
    unsigned char* frame = nullptr;
    const Outcome f = c.call("format_command", kHangLimit, [&] {
        frame = format_command(p.data(), static_cast<int>(p.size()), &frame_length);
        return frame != nullptr;
    });
    c.judge("format_command", f, frame == nullptr, {});
    if (frame == nullptr) return;
    std::array<unsigned char, LINK_BUFFER_SIZE> buf{};
    std::copy(frame, frame + frame_length, buf.begin());
    std::free(frame);
    const Outcome u = c.call("unformat_command", kHangLimit,
                             [&] { return unformat_command(buf.data(), frame_length); });
    c.judge("unformat_command", u, u.result <= 0, {});
    if (u.result != static_cast<long>(p.size()) || !std::equal(p.begin(), p.end(), buf.begin()))
        c.problem("format_command and unformat_command do not give the payload back");
}

// A frame function that refuses: 0 for a frame given back, 1 for a null one
// that still reports a frame length.
long format_refused(const unsigned char* payload, int length) {
    int frame_length = -1;
    unsigned char* frame = format_command(payload, length, &frame_length);
    const long built = frame != nullptr || frame_length != 0;
    std::free(frame);
    return built;
}

void codec_refused(Caller& c) {
    static const Bytes too_wide(LINK_BUFFER_SIZE, KOVRA_ESC);
    static const Bytes bad_sum{KOVRA_STX, 'A', KOVRA_ETX, KOVRA_STX + 'A' + KOVRA_ETX + 1};
    static const auto unformat = [](const Bytes& frame, int length) {
        std::array<unsigned char, LINK_BUFFER_SIZE> buf{};
        std::copy(frame.begin(), frame.end(), buf.begin());
        return long{unformat_command(buf.data(), length)};
    };
    static const Refusal kCases[] = {
        {"format_command (refused)",
         [] { return format_refused(too_wide.data(), static_cast<int>(too_wide.size())); },
         EMSGSIZE},
        {"format_command (refused)", [] { return format_refused(nullptr, 3); }, EINVAL},
        {"unformat_command (refused)", [] { return unformat(bad_sum, 4); }, EBADMSG},
        {"unformat_command (refused)", [] { return unformat(bad_sum, 3); }, EBADMSG},
        {"unformat_command (refused)", [] { return long{unformat_command(nullptr, 5)}; }, EINVAL},
    };
    refuse(c, kCases[c.rng() % std::size(kCases)]);
}

void diagnostics(Caller& c) {
    static const std::string version = std::to_string(KOVRA_VERSION_MAJOR) + "." +
                                       std::to_string(KOVRA_VERSION_MINOR) + "." +
                                       std::to_string(KOVRA_VERSION_PATCH);
    const char* v = nullptr;
    const Outcome o =
        c.call("KOVRA_Versao", kHangLimit, [&] { return (v = KOVRA_Versao()) != nullptr; });
    if (v == nullptr || version != v)
        c.problem("KOVRA_Versao gave something other than " + version);
    c.judge("KOVRA_Versao", o, false, {});
}

// The reply callback, on the manager thread: now and then a fetch, a
// teardown (refused there) or a set-up (refused while the instance is open).
void callback_actions(Caller& c) {
    const auto pick = c.rng() % 64;
    if (pick < 16) {
        fetch_into_ledger(c, 0, LINK_BUFFER_SIZE, true);
    } else if (pick == 16) {
        const Outcome o = c.call("KOVRA_DestruirInterface (callback)", kWakeLimit, [] {
            KOVRA_DestruirInterface();
            return 0;
        });
        c.judge("KOVRA_DestruirInterface (callback)", o, true, {EDEADLK});
    } else if (pick == 17) {
        const Outcome o = c.call("KOVRA_ConfigurarPorta (callback)", kHangLimit, [&] {
            return KOVRA_ConfigurarPorta(c.shared.line.c_str(), 115200, on_reply);
        });
        if (o.result != 0) c.problem("a set-up from the callback opened a second instance");
        c.judge("KOVRA_ConfigurarPorta (callback)", o, true, {EALREADY});
    }
}

void on_reply(int length) {
    Shared* shared = g_shared.load();
    if (shared == nullptr) return;
    shared->callbacks_running.fetch_add(1);
    shared->callback_starts.fetch_add(1);
    if (shared->final_phase.load()) {
        std::lock_guard lock(shared->final_mutex);
        shared->final_lengths.push_back(length);
    } else {
        callback_actions(*shared->in_callback);
    }
    shared->callbacks_running.fetch_sub(1);
}

// ---- the threads ---------------------------------------------------------------

struct Action {
    int weight;
    void (*act)(Caller&);
};

constexpr Action kActions[] = {
    {30, send},         {25, fetch},         {3, setup_from_file}, {2, setup_from_path},
    {1, teardown},      {1, setup_refused},  {1, send_refused},    {2, fetch_refused},
    {3, read_settings}, {3, read_aliases},   {1, write_settings},  {1, write_settings_refused},
    {2, direct},        {1, direct_refused}, {3, codec},           {1, codec_refused},
    {1, diagnostics},
};

void work(Caller& c) {
    int total = 0;
    for (const Action& a : kActions) total += a.weight;
    long storm_seen = c.shared.storm.load();
    while (Clock::now() < c.shared.end) {
        const long storm = c.shared.storm.load();
        const bool in_storm = storm != storm_seen && Clock::now().time_since_epoch().count() -
                                                             c.shared.storm_began.load() <
                                                         kStormSpan.count();
        storm_seen = storm;
        if (in_storm) {
            const auto pick = c.rng() % 4;
            if (pick < 2)
                teardown(c);
            else if (pick == 2)
                setup_from_file(c);
            else
                setup_from_path(c);
        } else {
            int r = static_cast<int>(c.rng() % static_cast<unsigned>(total));
            const Action* a = kActions;
            while (r >= a->weight) r -= (a++)->weight;
            a->act(c);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(c.rng() % 300));
    }
}

// Calls storms, and aborts the process, naming the call, once a call is hung.
void oversee(Shared& shared, const std::atomic<bool>& done) {
    auto who = [](size_t slot) {
        if (slot < kWorkers) return "worker " + std::to_string(slot);
        return std::string(slot == kWorkers ? "the reply callback" : "the test's thread");
    };
    std::mt19937_64 rng(shared.seed ^ 0x5705);
    auto gap = [&] { return std::chrono::milliseconds(30 + rng() % 220); };
    auto next_storm = Clock::now() + gap();
    while (!done.load()) {
        std::this_thread::sleep_for(10ms);
        const auto now = Clock::now();
        if (now >= next_storm && now < shared.end && !shared.final_phase.load()) {
            shared.storm_began.store(now.time_since_epoch().count());
            shared.storm.fetch_add(1);
            next_storm = now + gap();
        }
        for (size_t i = 0; i < shared.slots.size(); ++i) {
            const char* call = shared.slots[i].call.load(std::memory_order_acquire);
            if (call == nullptr) continue;
            const Clock::duration in(now.time_since_epoch().count() - shared.slots[i].since.load());
            if (in.count() <= shared.slots[i].limit.load()) continue;
            std::fprintf(stderr, "stress: %s on %s has not returned after %.1f s: hung\n", call,
                         who(i).c_str(), std::chrono::duration<double>(in).count());
            std::fflush(stderr);
            std::abort();
        }
    }
}

// ---- what the records and the printer's log must show ----------------------------

// A teardown may have ended an instance between two fetches: the first
// fetch's bytes may then end inside a payload (the rest was discarded).
bool teardown_between(const Chunk& a, const Chunk& b, const std::vector<Outcome>& teardowns) {
    return std::any_of(teardowns.begin(), teardowns.end(),
                       [&](const Outcome& t) { return t.t0 < b.t1 && t.t1 > a.t0; });
}

struct Fetched {
    long id;
    size_t first_chunk, last_chunk;
};

struct ReplyStream {
    std::vector<Fetched> payloads;
    long cut = 0;  // payloads whose rest a teardown discarded
    long bytes = 0;
};

// Cuts the ledger into payloads; each must be one that was sent, whole,
// except the last one before a teardown.
ReplyStream parse_ledger(const std::vector<Chunk>& ledger, std::uint64_t seed,
                         const std::set<long>& sent, const std::vector<Outcome>& teardowns,
                         Problems& problems) {
    ReplyStream out;
    Bytes pending;  // the payload being collected, from its '<'
    size_t pending_from = 0;
    Bytes expected;  // what it must be, once its head is complete
    auto where = [](size_t k) { return " (fetch " + std::to_string(k) + ")"; };
    for (size_t k = 0; k < ledger.size(); ++k) {
        const Bytes& bytes = ledger[k].bytes;
        out.bytes += static_cast<long>(bytes.size());
        for (size_t j = 0; j < bytes.size(); ++j) {
            const unsigned char b = bytes[j];
            if (b == kMark && !pending.empty()) {
                if (j == 0 && teardown_between(ledger[k - 1], ledger[k], teardowns))
                    ++out.cut;
                else
                    problems.add("fetched bytes break off inside a payload" + where(k));
                pending.clear();
                expected.clear();
            }
            if (pending.empty()) {
                if (b != kMark) {
                    problems.add("fetched bytes outside any payload" + where(k));
                    continue;
                }
                pending_from = k;
            }
            pending.push_back(b);
            if (expected.empty()) {
                if (b != '>' && pending.size() < 30) continue;
                long n = -1;
                if (std::sscanf(std::string(pending.begin(), pending.end()).c_str(), "<%ld:", &n) ==
                        1 &&
                    n >= 0)
                    expected = payload_for(seed, n);
                if (expected.size() < pending.size() ||
                    !std::equal(pending.begin(), pending.end(), expected.begin())) {
                    problems.add("fetched a payload head that was never sent: " +
                                 std::string(pending.begin(), pending.end()) + where(k));
                    pending.clear();
                    expected.clear();
                    continue;
                }
                if (!sent.count(n))
                    problems.add("fetched payload " + std::to_string(n) + " was never sent");
            }
            if (pending.size() < expected.size()) continue;
            if (pending == expected)
                out.payloads.push_back({*id_in(pending), pending_from, k});
            else
                problems.add("fetched payload " + std::to_string(*id_in(expected)) +
                             " differs from the one sent");
            pending.clear();
            expected.clear();
        }
    }
    if (!pending.empty()) ++out.cut;  // the last teardown discarded the rest
    return out;
}

// Replies of one life come in the order the printer wrote them, and none
// more often than it wrote it.
void check_reply_order(const ReplyStream& stream, const std::vector<Chunk>& ledger,
                       const std::vector<Outcome>& teardowns, const std::vector<vp::Event>& log,
                       Problems& problems) {
    std::map<long, std::vector<size_t>> written;  // id -> log positions of its reply frames
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].kind == vp::EventKind::reply_sent)
            if (const auto id = id_in(log[i].payload)) written[*id].push_back(i);
    std::map<long, size_t> seen;
    for (size_t i = 0; i < stream.payloads.size(); ++i) {
        const Fetched& y = stream.payloads[i];
        const auto w = written.find(y.id);
        if (w == written.end() || ++seen[y.id] > w->second.size()) {
            problems.add("payload " + std::to_string(y.id) +
                         " fetched more often than the printer wrote it");
            continue;
        }
        if (i == 0) continue;
        const Fetched& x = stream.payloads[i - 1];
        bool same_life = true;
        for (size_t k = x.last_chunk + 1; k <= y.first_chunk && same_life; ++k)
            same_life = !teardown_between(ledger[k - 1], ledger[k], teardowns);
        const auto wx = written.find(x.id);
        if (!same_life || wx == written.end()) continue;
        // y came after x: some frame of y was written after some frame of x.
        if (w->second.back() < wx->second.front())
            problems.add("payload " + std::to_string(y.id) + " fetched after payload " +
                         std::to_string(x.id) + " though the printer wrote it before");
    }
}

using Decisions = std::vector<std::optional<unsigned char>>;

struct Judgement {
    long lives = 0, tainted_lives = 0, judged = 0, skipped = 0;
};

// Each send's result is the printer's answer to its own frame. An instance
// may see the answer to a frame of an earlier instance (written after its
// set-up began, so its flush did not take it) or to a broken frame; such a
// life is left out, the line itself cannot tell whose answer that is.
Judgement judge_sends(const std::vector<SendRecord>& sends, std::vector<Outcome> setups,
                      const std::vector<vp::Event>& log, Problems& problems) {
    Judgement j;
    std::erase_if(setups, [](const Outcome& o) { return o.result != 1; });
    std::sort(setups.begin(), setups.end(),
              [](const Outcome& a, const Outcome& b) { return a.t0 < b.t0; });
    j.lives = static_cast<long>(setups.size());
    auto life_at = [&](Clock::time_point t) -> long {
        const auto it =
            std::upper_bound(setups.begin(), setups.end(), t,
                             [](Clock::time_point v, const Outcome& o) { return v < o.t0; });
        return static_cast<long>(it - setups.begin()) - 1;
    };
    std::map<long, const SendRecord*> by_id;
    for (const auto& s : sends) by_id[s.id] = &s;

    std::map<long, Decisions> decisions;
    std::vector<bool> tainted(setups.size(), false);
    std::optional<long> current;  // the id of the frame awaiting its answer; -1: a broken frame
    for (const auto& e : log) {
        switch (e.kind) {
            case vp::EventKind::frame_received:
                current = id_in(e.payload).value_or(-1);
                break;
            case vp::EventKind::bad_frame:
                current = -1;
                break;
            case vp::EventKind::answer_sent:
            case vp::EventKind::answer_withheld: {
                if (!current) break;
                if (*current >= 0)
                    decisions[*current].push_back(e.kind == vp::EventKind::answer_sent
                                                      ? std::optional(e.byte)
                                                      : std::nullopt);
                const long life = life_at(e.at);
                if (e.kind == vp::EventKind::answer_sent && life >= 0) {
                    const auto s = by_id.find(*current);
                    if (s == by_id.end() || s->second->o.t0 < setups[static_cast<size_t>(life)].t1)
                        tainted[static_cast<size_t>(life)] = true;
                }
                current.reset();
                break;
            }
            case vp::EventKind::frame_dropped:
                if (const long life = life_at(e.at); life >= 0)
                    tainted[static_cast<size_t>(life)] = true;
                current.reset();
                break;
            default:
                break;
        }
    }
    j.tainted_lives = std::count(tainted.begin(), tainted.end(), true);

    const std::optional<unsigned char> ack(KOVRA_ACK), nak(KOVRA_NAK);
    for (const auto& s : sends) {
        const long life = life_at(s.o.t0);
        const Decisions& d = decisions[s.id];
        if (s.o.result != 1 && s.o.error == ENOTCONN) {
            if (!d.empty())
                problems.add("send " + std::to_string(s.id) +
                             " gave ENOTCONN but reached the printer");
            continue;
        }
        if (life < 0 || tainted[static_cast<size_t>(life)] ||
            s.o.t0 < setups[static_cast<size_t>(life)].t1) {
            ++j.skipped;
            continue;
        }
        ++j.judged;
        const bool earlier_naked =
            d.size() <= 3 && (d.empty() || std::all_of(d.begin(), d.end() - 1,
                                                       [&](const auto& a) { return a == nak; }));
        bool explained = earlier_naked;
        if (s.o.result == 1)
            explained = earlier_naked && !d.empty() && d.back() == ack;
        else if (s.o.error == EPROTO)
            explained = earlier_naked && d.size() == 3 && d.back() == nak;
        else if (s.o.error == ETIMEDOUT)
            explained = earlier_naked && !d.empty() && !d.back();
        if (!explained) {
            std::string seen;
            for (const auto& a : d) seen += a == ack ? " ACK" : a == nak ? " NAK" : " silence";
            problems.add(
                "send " + std::to_string(s.id) + " gave " +
                (s.o.result == 1 ? std::string("1") : "0 " + errno_name(s.o.error)) +
                " but the printer answered its frame with:" + (seen.empty() ? " nothing" : seen));
        }
    }
    return j;
}

// Between two successful set-ups a teardown must have run.
// Teardowns with no callback running: the median within kWakeBound.
void check_teardown_times(const std::vector<Outcome>& teardowns, Problems& problems) {
    std::vector<Clock::duration> times;
    for (const Outcome& t : teardowns)
        if (t.result == 0) times.push_back(t.took());
    if (times.empty()) return;
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    const auto median = times[times.size() / 2];
    if (median > kWakeBound)
        problems.add("teardowns with no callback running took a median " +
                     std::to_string(std::chrono::duration<double, std::milli>(median).count()) + " ms");
}

void check_one_instance(std::vector<Outcome> setups, const std::vector<Outcome>& teardowns,
                        Problems& problems) {
    std::erase_if(setups, [](const Outcome& o) { return o.result != 1; });
    std::sort(setups.begin(), setups.end(),
              [](const Outcome& a, const Outcome& b) { return a.t1 < b.t1; });
    for (size_t i = 1; i < setups.size(); ++i) {
        const bool ended = std::any_of(teardowns.begin(), teardowns.end(), [&](const Outcome& t) {
            return t.t0 < setups[i].t1 && t.t1 > setups[i - 1].t0;
        });
        if (!ended) problems.add("two set-ups succeeded with no teardown between them");
    }
}

// A call that a teardown ended returned within the bound of that teardown's start.
double check_cancel_latency(const std::vector<Outcome>& cancelled, std::vector<Outcome> teardowns,
                            Problems& problems) {
    std::sort(teardowns.begin(), teardowns.end(),
              [](const Outcome& a, const Outcome& b) { return a.t0 < b.t0; });
    double longest = 0;
    std::vector<Clock::duration> lates;
    for (const Outcome& c : cancelled) {
        const auto it =
            std::upper_bound(teardowns.begin(), teardowns.end(), c.t1,
                             [](Clock::time_point v, const Outcome& t) { return v < t.t0; });
        if (it == teardowns.begin()) {
            problems.add("a call gave ECANCELED with no teardown begun");
            continue;
        }
        const auto late = c.t1 - std::prev(it)->t0;
        lates.push_back(late);
        longest = std::max(longest, std::chrono::duration<double, std::milli>(late).count());
        if (late > kWakeLimit)
            problems.add("a call ended by a teardown returned " +
                         std::to_string(std::chrono::duration<double, std::milli>(late).count()) +
                         " ms after the teardown began");
    }
    if (!lates.empty()) {
        std::nth_element(lates.begin(), lates.begin() + lates.size() / 2, lates.end());
        const auto median = lates[lates.size() / 2];
        if (median > kWakeBound)
            problems.add("calls ended by a teardown returned a median " +
                         std::to_string(std::chrono::duration<double, std::milli>(median).count()) +
                         " ms after the teardown began");
    }
    return longest;
}

// How many of these calls ran while another of them was running.
long overlapping(std::vector<Outcome> calls) {
    std::sort(calls.begin(), calls.end(),
              [](const Outcome& a, const Outcome& b) { return a.t0 < b.t0; });
    long n = 0;
    Clock::time_point busy_until{};
    for (size_t i = 0; i < calls.size(); ++i) {
        const bool next_overlaps = i + 1 < calls.size() && calls[i + 1].t0 < calls[i].t1;
        n += calls[i].t0 < busy_until || next_overlaps;
        busy_until = std::max(busy_until, calls[i].t1);
    }
    return n;
}

double percentile_ms(std::vector<Clock::duration> d, double q) {
    if (d.empty()) return 0;
    std::sort(d.begin(), d.end());
    const auto at = static_cast<size_t>(q * static_cast<double>(d.size() - 1) + 0.5);
    return std::chrono::duration<double, std::milli>(d[at]).count();
}

void print_tally(const std::map<std::string, long>& tally) {
    std::string function, line;
    auto flush = [&] {
        if (!function.empty()) std::printf("stress:   %s:%s\n", function.c_str(), line.c_str());
        line.clear();
    };
    for (const auto& [key, n] : tally) {
        const size_t space = key.rfind(' ');
        const std::string f = key.substr(0, space), result = key.substr(space + 1);
        if (f != function) {
            flush();
            function = f;
        }
        line += " " + result + " " + std::to_string(n);
    }
    flush();
}

long tally_sum(const std::map<std::string, long>& tally,
               std::initializer_list<const char*> functions, const std::string& result) {
    long n = 0;
    for (const char* f : functions)
        if (const auto it = tally.find(std::string(f) + " " + result); it != tally.end())
            n += it->second;
    return n;
}

// ---- the printers and the final phase -------------------------------------------

vp::ChaosRates chaos_rates() {
    vp::ChaosRates r;
    r.nak = 0.1;
    r.silence = 0.0005;  // each holds every send up for 4-5 s, unless a teardown ends it
    r.noise = 0.05;
    r.drop = 0.02;
    r.flip = 0.02;
    r.truncate = 0.01;
    r.dup_ack = 0.05;
    r.repeat = 0.2;
    r.pause = 0.02;
    // No back-to-back halves: each reply frame then carries one whole payload.
    return r;
}

vp::ChaosRates fixed_rates() {
    vp::ChaosRates r = chaos_rates();
    // Nothing that makes a reply wait for a time-out: each one is either
    // ACKed or given up after three NAKs from the host.
    r.silence = 0;
    r.truncate = 0;
    return r;
}

// The final phase: one thread, a printer with fixed faults.
struct FinalFigures {
    long sends = 0, acked = 0, echoes = 0, given_up = 0, bytes = 0;
    Clock::duration teardown{};
};

void final_phase(Shared& shared, Caller& c, vp::VirtualPrinter& printer, FinalFigures& f) {
    ASSERT_EQ(KOVRA_ConfigurarInterface(on_reply), 1) << KOVRA_UltimoErro();
    std::vector<SendRecord> sends;
    Bytes fetched;
    // One look each time, with any capacity: what does not fit waits.
    auto fetch_one = [&] {
        std::array<unsigned char, LINK_BUFFER_SIZE> buf;
        const int capacity = 1 + static_cast<int>(c.rng() % LINK_BUFFER_SIZE);
        const Outcome o = c.call("KOVRA_ObterRetorno", kWakeBound,
                                 [&] { return KOVRA_ObterRetorno(buf.data(), capacity, 0); });
        c.judge("KOVRA_ObterRetorno", o, o.result <= 0, {EAGAIN});
        if (o.result > capacity) c.problem("KOVRA_ObterRetorno returned more than the capacity");
        if (o.result > 0) fetched.insert(fetched.end(), buf.begin(), buf.begin() + o.result);
        return o.result > 0;
    };
    for (int i = 0; i < 200; ++i) {
        const long id = shared.next_id.fetch_add(1);
        const Bytes p = payload_for(shared.seed, id);
        const Outcome o = c.call("KOVRA_EnviarDados", kSendBound, [&] {
            return KOVRA_EnviarDados(p.data(), static_cast<int>(p.size()));
        });
        c.judge("KOVRA_EnviarDados", o, o.result != 1, {EPROTO});
        sends.push_back({id, o});
        while (fetch_one()) {
        }
    }
    // Until every reply the printer wrote is answered or given up, and the
    // line has been quiet for a while.
    const auto give_up = Clock::now() + 30s;
    size_t events = 0;
    for (int quiet = 0; quiet < 3 && Clock::now() < give_up;) {
        std::this_thread::sleep_for(100ms);
        bool more = false;
        while (fetch_one()) more = true;
        const auto log = printer.events();
        std::set<long> open;
        for (const auto& e : log) {
            if (e.kind == vp::EventKind::reply_sent) open.insert(e.reply);
            if (e.kind == vp::EventKind::reply_acked || e.kind == vp::EventKind::reply_given_up)
                open.erase(e.reply);
        }
        quiet = !more && open.empty() && log.size() == events ? quiet + 1 : 0;
        events = log.size();
    }
    const Outcome t = c.call("KOVRA_DestruirInterface", kWakeLimit, [] {
        KOVRA_DestruirInterface();
        return 0;
    });
    f.teardown = t.took();
    EXPECT_LT(t.took(), kWakeLimit);
    EXPECT_EQ(main_data, nullptr);
    EXPECT_STREQ(DevX, printer.slave_path().c_str());

    // Every reply the library acknowledged was fetched, whole and in order,
    // and announced once.
    Bytes acked_bytes;
    std::vector<int> lengths;
    std::set<long> accounted;
    for (const auto& e : printer.events()) {
        if (e.kind == vp::EventKind::reply_acked) {
            acked_bytes.insert(acked_bytes.end(), e.payload.begin(), e.payload.end());
            lengths.push_back(static_cast<int>(e.payload.size()));
            ++f.echoes;
        }
        if (e.kind == vp::EventKind::reply_given_up) ++f.given_up;
        if (e.kind == vp::EventKind::reply_acked || e.kind == vp::EventKind::reply_given_up)
            if (const auto id = id_in(e.payload)) accounted.insert(*id);
    }
    EXPECT_TRUE(fetched == acked_bytes)
        << "fetched " << fetched.size() << " bytes, the host ACKed " << acked_bytes.size();
    {
        std::lock_guard lock(shared.final_mutex);
        EXPECT_EQ(shared.final_lengths, lengths);
    }
    for (const auto& s : sends) {
        f.acked += s.o.result == 1;
        if (s.o.result == 1) {
            EXPECT_TRUE(accounted.count(s.id))
                << "send " << s.id << " was ACKed but its echo never arrived";
        }
    }
    f.sends = static_cast<long>(sends.size());
    f.bytes = static_cast<long>(fetched.size());
}

void print_figures(const Records& all, const Shared& shared, const ReplyStream& stream,
                   const Judgement& judged, double cancel_ms, const FinalFigures& final_figures,
                   long callback_fetches) {
    std::vector<Clock::duration> teardown_times;
    long excused = 0, over = 0;
    for (const auto& t : all.teardowns) {
        teardown_times.push_back(t.took());
        excused += t.result;
        over += t.took() > kWakeBound;
    }
    const auto& tally = all.tally;
    std::printf("stress: calls by function and result:\n");
    print_tally(tally);
    const auto sends = {"KOVRA_EnviarDados", "KOVRA_EnviarComando"};
    std::printf(
        "stress: sends %zu: ok %ld, ECANCELED %ld, ENOTCONN %ld, EPROTO %ld, ETIMEDOUT %ld\n",
        all.sends.size(), tally_sum(tally, sends, "ok"), tally_sum(tally, sends, "ECANCELED"),
        tally_sum(tally, sends, "ENOTCONN"), tally_sum(tally, sends, "EPROTO"),
        tally_sum(tally, sends, "ETIMEDOUT"));
    const auto fetches = {"KOVRA_ObterRetorno"};
    std::printf(
        "stress: fetches %ld (%ld from the callback): with bytes %ld, EAGAIN %ld, "
        "ENOTCONN %ld, ECANCELED %ld\n",
        tally_sum(tally, fetches, "ok") + tally_sum(tally, fetches, "EAGAIN") +
            tally_sum(tally, fetches, "ENOTCONN") + tally_sum(tally, fetches, "ECANCELED"),
        callback_fetches, tally_sum(tally, fetches, "ok"), tally_sum(tally, fetches, "EAGAIN"),
        tally_sum(tally, fetches, "ENOTCONN"), tally_sum(tally, fetches, "ECANCELED"));
    std::printf(
        "stress: replies announced to the callback %ld; fetched %zu whole payloads (%ld bytes), "
        "%ld cut off by a teardown\n",
        shared.callback_starts.load() - static_cast<long>(shared.final_lengths.size()),
        stream.payloads.size(), stream.bytes, stream.cut);
    const auto setups = {"KOVRA_ConfigurarInterface", "KOVRA_ConfigurarPorta"};
    std::printf("stress: set-ups %zu (%ld while another ran): ok %ld, EALREADY %ld, EBUSY %ld\n",
                all.setups.size(), overlapping(all.setups), tally_sum(tally, setups, "ok"),
                tally_sum(tally, setups, "EALREADY"), tally_sum(tally, setups, "EBUSY"));
    std::printf(
        "stress: teardowns %zu (%ld while another ran, %ld with a callback running): max %.2f ms, "
        "median %.2f ms, "
        "p99 %.2f ms, over 100 ms %ld; last %.2f ms\n",
        teardown_times.size(), overlapping(all.teardowns), excused,
        percentile_ms(teardown_times, 1.0), percentile_ms(teardown_times, 0.5),
        percentile_ms(teardown_times, 0.99), over,
        std::chrono::duration<double, std::milli>(all.teardowns.back().took()).count());
    std::printf(
        "stress: calls ended by a teardown %zu, latest %.2f ms after its start; "
        "fetches with a time-out %zu, longest %.0f ms\n",
        all.cancelled.size(), cancel_ms, all.fetch_waits.size(),
        percentile_ms(all.fetch_waits, 1.0));
    std::printf(
        "stress: lives %ld (%ld where an earlier life's answer or a broken frame could "
        "arrive); sends judged by the printer's answers %ld, not judged %ld\n",
        judged.lives, judged.tainted_lives, judged.judged, judged.skipped);
    std::printf(
        "stress: final phase: sends %ld, ACKed %ld; echoes ACKed by the host %ld (%ld bytes "
        "fetched), given up by the printer %ld; teardown %.2f ms\n",
        final_figures.sends, final_figures.acked, final_figures.echoes, final_figures.bytes,
        final_figures.given_up,
        std::chrono::duration<double, std::milli>(final_figures.teardown).count());
}

vp::Options printer_options(std::uint64_t seed, const vp::ChaosRates& rates,
                            std::chrono::milliseconds reply_timeout) {
    vp::Options o;
    o.reply = vp::ReplyMode::echo;
    o.reply_timeout = reply_timeout;
    o.chaos.seed = seed;
    o.chaos.rates = rates;
    o.chaos.min_pause = 1ms;
    o.chaos.max_pause = 20ms;
    return o;
}

TEST(Stress, EveryFunctionFromEveryThreadAtOnce) {
    const long seconds = env_number("KOVRA_STRESS_SECONDS", 20);
    const auto seed = static_cast<std::uint64_t>(env_number("KOVRA_STRESS_SEED", 20261216));
    std::printf("stress: %ld s, %d threads, seed %llu\n", seconds, kWorkers,
                static_cast<unsigned long long>(seed));

    test::WorkDir dir;
    dir.write_settings("COMX", "115200");
    ASSERT_TRUE(warm_up(dir));
    const size_t fds_at_start = open_descriptors();
    const size_t threads_at_start = thread_count();
    {
        // A reply the host never answers (its instance ended) is sent again
        // soon, so that the echoes behind it are not held up long.
        vp::VirtualPrinter chaos_printer(printer_options(seed, chaos_rates(), 100ms));
        vp::VirtualPrinter final_printer(printer_options(seed + 1, fixed_rates(), 5000ms));
        dir.write_ports_ini(chaos_printer.slave_path());
        ASSERT_EQ(int_read(), 1);  // DevX still names the warm-up's line
        chaos_printer.start();
        final_printer.start();
        const size_t fds_before = open_descriptors();
        const size_t threads_before = thread_count();

        Shared shared{seed, chaos_printer.slave_path(),
                      Clock::now() + std::chrono::seconds(seconds)};
        shared.in_callback.emplace(shared, shared.slots[kWorkers], seed ^ 0xCA11, false);
        Caller main_caller(shared, shared.slots[kWorkers + 1], seed ^ 0x3A1, true);
        g_shared.store(&shared);
        std::atomic<bool> done{false};
        std::thread overseer(oversee, std::ref(shared), std::cref(done));

        std::vector<std::unique_ptr<Caller>> workers;
        for (int i = 0; i < kWorkers; ++i)
            workers.push_back(
                std::make_unique<Caller>(shared, shared.slots[static_cast<size_t>(i)],
                                         seed + 1000 * static_cast<std::uint64_t>(i + 1), true));
        {
            std::vector<std::thread> threads;
            for (auto& w : workers) threads.emplace_back(work, std::ref(*w));
            for (auto& t : threads) t.join();
        }
        teardown(main_caller);  // the last instance of the storm

        shared.final_phase.store(true);
        dir.write_ports_ini(final_printer.slave_path());
        FinalFigures final_figures;
        final_phase(shared, main_caller, final_printer, final_figures);
        done.store(true);
        overseer.join();
        g_shared.store(nullptr);
        EXPECT_EQ(open_descriptors(), fds_before);
        EXPECT_EQ(thread_count(), threads_before);
        chaos_printer.stop();
        const auto chaos_log = chaos_printer.events();

        Records all;
        for (auto& w : workers) all.merge(std::move(w->rec));
        Records from_callback = shared.in_callback->rec;
        all.merge(std::move(from_callback));
        // The test's own calls: the storm's last teardown, then the final phase.
        all.teardowns.push_back(main_caller.rec.teardowns.front());
        long callback_fetches = 0;
        for (const auto& [k, n] : shared.in_callback->rec.tally)
            if (k.rfind("KOVRA_ObterRetorno ", 0) == 0) callback_fetches += n;

        std::set<long> sent;
        for (const auto& s : all.sends) sent.insert(s.id);
        const ReplyStream stream =
            parse_ledger(shared.ledger, seed, sent, all.teardowns, shared.problems);
        check_reply_order(stream, shared.ledger, all.teardowns, chaos_log, shared.problems);
        const Judgement judged = judge_sends(all.sends, all.setups, chaos_log, shared.problems);
        check_one_instance(all.setups, all.teardowns, shared.problems);
        check_teardown_times(all.teardowns, shared.problems);
        const double cancel_ms =
            check_cancel_latency(all.cancelled, all.teardowns, shared.problems);
        shared.problems.report();

        print_figures(all, shared, stream, judged, cancel_ms, final_figures, callback_fetches);
    }
    EXPECT_EQ(open_descriptors(), fds_at_start);
    EXPECT_EQ(thread_count(), threads_at_start);
}

}  // namespace
}  // namespace kovra::soak
