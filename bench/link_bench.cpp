// SPDX-License-Identifier: MIT
// link_bench: the library's exchange with a printer on a pseudo-terminal,
// measured beside the same exchange shape done by libmodbus (RTU client,
// read 50 holding registers) on another pseudo-terminal, and beside three
// clients that use no library (shape_floor.h) as the floor on this machine.
//
// One exchange: a 40-byte command, answered by ACK and a 100-byte reply
// that the library ACKs; for Modbus an 8-byte request and a 105-byte
// response. The peers run in this process on threads of their own, so their
// write timestamps and ours share one steady clock. Phases alternate between
// the clients in rounds, so that load from elsewhere on the machine falls
// on all alike.
#include <pthread.h>
#include <unistd.h>

#include <modbus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kovra.h"
#include "measure.h"
#include "peers.h"
#include "printer_engine.h"
#include "shape_floor.h"

namespace {

using namespace bench;

// Upper bounds only: libmodbus waits this long for a response to start and
// between its bytes; neither adds delay when the peer answers.
constexpr uint32_t kModbusResponseTimeoutUs = 1'000'000;
constexpr uint32_t kModbusByteTimeoutUs = 100'000;

// The scratch working directory, removed at exit whatever the way out.
std::string g_scratch;

// Registered with atexit, so it also runs when the program ends through std::exit. The files go
// first because rmdir removes only an empty directory. An empty name means that none was created
// yet.
void remove_scratch() {
    if (g_scratch.empty()) return;
    for (const char* name : {"ports.ini", "KOVRA.ini"}) unlink((g_scratch + "/" + name).c_str());
    rmdir(g_scratch.c_str());
}

// ---- Options ---------------------------------------------------------------------

enum class Peer { minimal, engine };

// The exchange count is for each client over the whole run and is split among the rounds, while
// the warm-up is repeated in full in each phase. With the defaults a phase makes 50 unmeasured and
// 200 measured exchanges.
struct Config {
    long exchanges = 2000;
    long warmup = 50;  // per phase
    int rounds = 10;
    double idle_seconds = 2.0;
    // Selects the printer for the instance and link phases only; the idle window and the scale
    // runs use PrinterResponder whatever is chosen here.
    Peer peer = Peer::minimal;
    std::string profile;  // one client alone, for a profiler: its name
};

const char* kUsage =
    "usage: link_bench [--exchanges N] [--warmup N] [--rounds N] [--idle-seconds S]\n"
    "                  [--peer minimal|engine] [--profile CLIENT]\n"
    "  --exchanges N     measured exchanges per client (default 2000)\n"
    "  --warmup N        unmeasured exchanges before each phase (default 50)\n"
    "  --rounds N        phases per client, alternating with the other (default 10)\n"
    "  --idle-seconds S  idle window with the instance open (default 2)\n"
    "  --peer P          the library's printer: 'minimal' (a responder thread of\n"
    "                    this program, like the Modbus one) or 'engine' (the\n"
    "                    virtual_printer engine, timestamps from its event log)\n"
    "  --profile CLIENT  run only CLIENT (kovra, link, modbus, bare, relay, relay+sig) and\n"
    "                    print its caller's CPU and context switches per exchange\n"
    "                    (for perf or strace on the caller thread)\n";

Config parse_args(int argc, char** argv) {
    Config c;
    // Takes the index by reference and advances it, so the main loop does not read the value as
    // another option.
    auto number = [&](int& i) -> std::string {
        if (i + 1 >= argc) die(std::string(argv[i]) + " needs a value\n" + kUsage);
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        try {
            if (a == "--exchanges") c.exchanges = std::stol(number(i));
            else if (a == "--warmup") c.warmup = std::stol(number(i));
            else if (a == "--rounds") c.rounds = std::stoi(number(i));
            else if (a == "--idle-seconds") c.idle_seconds = std::stod(number(i));
            else if (a == "--peer") {
                const std::string p = number(i);
                if (p == "minimal") c.peer = Peer::minimal;
                else if (p == "engine") c.peer = Peer::engine;
                else die("unknown peer " + p);
            } else if (a == "--profile") {
                c.profile = number(i);
            } else if (a == "--help" || a == "-h") {
                std::fputs(kUsage, stdout);
                std::exit(0);
            } else {
                die("unknown option " + std::string(a) + "\n" + kUsage);
            }
        } catch (const std::logic_error&) {
            // std::stol, std::stoi and std::stod throw invalid_argument or out_of_range, both
            // derived from logic_error, so text that is no number and a number too large both end
            // here. Trailing characters raise nothing: "20x" is read as 20.
            die("bad value for " + std::string(a));
        }
    }
    // Rounds may not exceed exchanges, so each phase has at least one measured exchange. The idle
    // window must be longer than zero because its length is a divisor in the report.
    if (c.exchanges < 1 || c.warmup < 0 || c.rounds < 1 || c.rounds > c.exchanges ||
        c.idle_seconds <= 0)
        die(std::string("values out of range\n") + kUsage);
    return c;
}

// ---- The library's side ----------------------------------------------------------------

// The callback runs on the library's manager thread; the teardown's join
// orders these writes before the phase reads them.
std::vector<int64_t> g_callback_at;
// Serves as the next free slot in g_callback_at and as the number of callbacks so far. It is
// atomic because the phase polls it while the library's thread is still adding to it.
std::atomic<size_t> g_callbacks{0};

// The time is taken before anything else so that the bookkeeping does not count. Exchanges run one
// at a time, so callback i belongs to exchange i. A reply of another length is still counted but
// leaves its slot at 0, and a callback beyond the expected total writes nothing.
extern "C" void on_reply(int length) {
    const int64_t t = now_ns();
    const size_t i = g_callbacks.fetch_add(1);
    if (length == kReplyBytes && i < g_callback_at.size()) g_callback_at[i] = t;
}

// The link's callback: the same record, with the link's user data unused.
extern "C" void on_link_reply(void*, int, int length) { on_reply(length); }

// Points COMX at the pty and records COMX at 115200 baud (the pty ignores the
// speed) in the working directory, which is a scratch directory of ours.
void configure_files(const std::string& slave_path) {
    // The stream is closed before it is tested, so an error that shows up only when the buffer is
    // flushed is caught as well.
    std::ofstream ports("ports.ini", std::ios::trunc);
    ports << slave_path << "\n";
    ports.close();
    if (!ports || write_config(4, 4) != 1) die("cannot write ports.ini / KOVRA.ini");
}

// One exchange as an application does it: send, then fetch the reply.
struct Stamps {
    // Times in nanoseconds from now_ns: before the send, after the send returned, and after the
    // reply was in hand. One exchange gives one Stamps, and the position in the vector ties it to
    // the peer's own timestamps.
    int64_t start, sent, fetched;
};

// Both results are checked at once, so a failed exchange ends the program and never enters the
// figures as a fast or slow one. The comparison comes after the last timestamp and adds nothing to
// the latency.
Stamps kovra_exchange(const Bytes& command, const Bytes& expected) {
    Stamps s{};
    s.start = now_ns();
    if (KOVRA_EnviarDados(command.data(), static_cast<int>(command.size())) != 1)
        die("the library's send failed");
    s.sent = now_ns();
    unsigned char buf[LINK_BUFFER_SIZE];
    // Only a result of 0 repeats the fetch, for at most 3 s from the start of the exchange. A
    // negative result ends the loop and fails the length test below.
    int got = 0;
    // One call normally; a library that only looks once per call gets more.
    while (got == 0 && now_ns() - s.start < 3'000'000'000) got = KOVRA_ObterRetorno(buf, sizeof buf, 2);
    s.fetched = now_ns();
    // The length is compared first, so the content is looked at only when exactly the expected
    // number of bytes arrived.
    if (got != static_cast<int>(expected.size()) || !std::equal(expected.begin(), expected.end(), buf))
        die("the reply did not arrive whole (got " + std::to_string(got) + " bytes)");
    return s;
}

// The same through a link: one whole reply per fetch.
Stamps link_exchange(int link, const Bytes& command, const Bytes& expected) {
    Stamps s{};
    s.start = now_ns();
    if (KOVRA_Enviar(link, command.data(), static_cast<int>(command.size())) != 1)
        die(std::string("the link's send failed: ") + KOVRA_UltimoErro());
    s.sent = now_ns();
    unsigned char buf[LINK_BUFFER_SIZE];
    // One call has to deliver the whole reply; unlike kovra_exchange there is no loop, so a
    // partial or late reply ends the program.
    const int got = KOVRA_ObterResposta(link, buf, sizeof buf, 3000);
    s.fetched = now_ns();
    if (got != static_cast<int>(expected.size()) || !std::equal(expected.begin(), expected.end(), buf))
        die("the link's reply did not arrive whole (got " + std::to_string(got) + " bytes)");
    return s;
}

// Printer-side timestamps of exchange i: ACK written, reply frame written.
struct PrinterTimes {
    // Both vectors hold one entry per exchange, warm-up included, so they share their index with
    // the stamps and with g_callback_at.
    std::vector<int64_t> ack, reply;
};

// Chooses between the single instance, opened through the files in the working directory, and a
// link opened directly by path.
enum class Api { instance, link };

// One phase for the instance or the link: start a printer, open the library on it, warm up,
// measure, close, then join the printer's timestamps with the caller's. Results are added to out,
// which collects all rounds of one client.
void run_kovra_phase(const Config& cfg, long n, ClientResults& out, Api api = Api::instance) {
    const Bytes command = command_payload();
    const Bytes reply = reply_payload();
    // Buffers and checks cover the warm-up as well, since the printer and the callback see those
    // exchanges too. They are dropped only when the latencies are computed.
    const size_t total = static_cast<size_t>(cfg.warmup + n);

    std::unique_ptr<PrinterResponder> minimal;
    std::unique_ptr<kovra::vp::VirtualPrinter> engine;
    std::string slave;
    pid_t peer_tid = 0;
    if (cfg.peer == Peer::minimal) {
        minimal = std::make_unique<PrinterResponder>(frame_of(reply), total);
        slave = minimal->slave_path();
        minimal->start("bench-printer");
        peer_tid = minimal->tid();
    } else {
        kovra::vp::Options o;
        o.answer = kovra::vp::AnswerMode::ack;
        o.reply = kovra::vp::ReplyMode::fixed;
        o.reply_payload = reply;
        engine = std::make_unique<kovra::vp::VirtualPrinter>(o);
        slave = engine->slave_path();
        // The engine's thread is identified by comparing the task lists from before and after the
        // start. Should several threads be new, the last one listed is taken as the peer.
        const auto before = read_tasks();
        // A new thread inherits the signal mask of the thread that creates it, so what is blocked
        // around start() stays blocked in the engine's threads.
        with_sigio_blocked([&] { engine->start(); });
        for (const auto& t : read_tasks())
            if (std::none_of(before.begin(), before.end(), [&](const Task& b) { return b.tid == t.tid; }))
                peer_tid = t.tid;
    }

    // Has to come before the instance is opened, since that open takes its port from these files.
    // The link gets the path as an argument instead.
    configure_files(slave);
    // Sized and cleared before the library is opened. The callback writes into this vector from
    // another thread, so it must not be resized while the library can still call back.
    g_callback_at.assign(total, 0);
    g_callbacks.store(0);
    int link = 0;
    if (api == Api::link) {
        link = KOVRA_Abrir(slave.c_str(), 115200, on_link_reply, nullptr);
        if (link == 0) die(std::string("KOVRA_Abrir failed: ") + KOVRA_UltimoErro());
    } else if (KOVRA_ConfigurarInterface(on_reply) != 1) {
        die("KOVRA_ConfigurarInterface failed");
    }
    const auto one = [&] {
        return api == Api::link ? link_exchange(link, command, reply) : kovra_exchange(command, reply);
    };
    // Looked up by thread name after the open above, when the library's threads are running. Their
    // CPU time and switches are what the report lists under "threads".
    std::vector<pid_t> library_tids = tids_named("kovra-manager");
    for (pid_t t : tids_named("kovra-receiver")) library_tids.push_back(t);

    std::vector<Stamps> stamps;
    // Reserved up front so that no reallocation falls into the measured loop.
    stamps.reserve(total);
    for (long i = 0; i < cfg.warmup; ++i) stamps.push_back(one());
    // Taken after the warm-up, so its cost is in neither mark; add_cpu works from the two marks
    // around the measured exchanges alone.
    const CpuMark a = cpu_mark(library_tids, peer_tid);
    for (long i = 0; i < n; ++i) stamps.push_back(one());
    const CpuMark b = cpu_mark(library_tids, peer_tid);
    add_cpu(out, a, b);

    // The callback runs after the payload is fetchable, and teardown may
    // overtake it: let the last one run first.
    const int64_t limit = now_ns() + 2'000'000'000;
    // Waits for at most 2 s. If callbacks are still outstanding then, the count check further down
    // ends the run.
    while (g_callbacks.load() < total && now_ns() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (api == Api::link)
        KOVRA_Fechar(link);
    else
        KOVRA_DestruirInterface();
    PrinterTimes pt;
    if (minimal) {
        // The timestamps are read only after the responder has been stopped, so it no longer adds
        // to them.
        minimal->stop();
        pt.ack = minimal->ack_written();
        pt.reply = minimal->reply_written();
    } else {
        engine->stop();
        // Event times are turned into nanoseconds since their clock's epoch, the unit of now_ns.
        // Subtracting one from the other below is valid only because both come from the steady
        // clock.
        for (const auto& e : engine->events(kovra::vp::EventKind::answer_sent)) pt.ack.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(e.at.time_since_epoch()).count());
        for (const auto& e : engine->events(kovra::vp::EventKind::reply_sent)) pt.reply.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(e.at.time_since_epoch()).count());
    }
    // The loop below pairs four series by index alone, so one lost or extra frame would shift all
    // later pairs. Unequal counts therefore end the program instead of giving wrong intervals.
    if (pt.ack.size() != total || pt.reply.size() != total || g_callbacks.load() != total)
        die("the printer saw " + std::to_string(pt.ack.size()) + " frames and the callback ran " +
            std::to_string(g_callbacks.load()) + " times for " + std::to_string(total) + " exchanges");

    // Starts behind the warm-up: with 50 warm-up and 200 measured exchanges it covers indices 50
    // to 249. The intervals overlap and are not meant to add up, since the callback and the fetch
    // are both counted from the moment the reply was written.
    for (size_t i = static_cast<size_t>(cfg.warmup); i < total; ++i) {
        out.latency.push_back(stamps[i].fetched - stamps[i].start);
        out.call_to_ack.push_back(pt.ack[i] - stamps[i].start);
        out.ack_to_return.push_back(stamps[i].sent - pt.ack[i]);
        out.sum_to_callback.push_back(g_callback_at[i] - pt.reply[i]);
        out.last_to_fetch.push_back(stamps[i].fetched - pt.reply[i]);
    }
    out.exchanges += n;
}

// ---- libmodbus's side --------------------------------------------------------------------

void run_modbus_phase(const Config& cfg, long n, ClientResults& out) {
    const size_t total = static_cast<size_t>(cfg.warmup + n);
    ModbusResponder peer(total);
    peer.start("bench-modbus");

    modbus_t* ctx = modbus_new_rtu(peer.slave_path().c_str(), 115200, 'N', 8, 1);
    if (!ctx) die("modbus_new_rtu failed");
    // Frees the context when the phase returns; modbus_close further down only closes the
    // connection and leaves the context allocated.
    std::unique_ptr<modbus_t, void (*)(modbus_t*)> owner(ctx, modbus_free);
    modbus_set_slave(ctx, 1);
    // libmodbus takes seconds and microseconds separately: 1,000,000 us becomes 1 s and 0 us, and
    // the 100,000 us on the next line become 0 s and 100,000 us.
    modbus_set_response_timeout(ctx, kModbusResponseTimeoutUs / 1'000'000, kModbusResponseTimeoutUs % 1'000'000);
    modbus_set_byte_timeout(ctx, kModbusByteTimeoutUs / 1'000'000, kModbusByteTimeoutUs % 1'000'000);
    if (modbus_connect(ctx) != 0) die(std::string("modbus_connect: ") + modbus_strerror(errno));

    std::vector<Stamps> stamps;
    stamps.reserve(total);
    auto exchange = [&] {
        uint16_t regs[kRegisters] = {};
        Stamps s{};
        s.start = now_ns();
        const int rc = modbus_read_registers(ctx, 0, kRegisters, regs);
        // Sending and fetching are one call here, so both stamps get the same time.
        s.fetched = s.sent = now_ns();
        if (rc != kRegisters) die(std::string("modbus_read_registers: ") + modbus_strerror(errno));
        // Each value is compared after the stamp was taken. The check adds nothing to the latency,
        // but its CPU time is part of the caller's.
        for (int i = 0; i < kRegisters; ++i)
            if (regs[i] != register_value(i)) die("modbus: wrong register value");
        stamps.push_back(s);
    };
    for (long i = 0; i < cfg.warmup; ++i) exchange();
    // The thread list is empty because libmodbus works on the calling thread, so all the client's
    // CPU time shows up under the caller.
    const CpuMark a = cpu_mark({}, peer.tid());
    for (long i = 0; i < n; ++i) exchange();
    const CpuMark b = cpu_mark({}, peer.tid());
    add_cpu(out, a, b);

    modbus_close(ctx);
    peer.stop();
    const auto& written = peer.response_written();
    // A missing response would shift the pairing by index below, and a malformed request would
    // mean that the two sides did not do the intended exchange.
    if (written.size() != total || peer.bad_requests() != 0) die("the Modbus peer lost requests");
    for (size_t i = static_cast<size_t>(cfg.warmup); i < total; ++i) {
        out.latency.push_back(stamps[i].fetched - stamps[i].start);
        out.last_to_fetch.push_back(stamps[i].fetched - written[i]);
    }
    out.exchanges += n;
}

// ---- Idle window ---------------------------------------------------------------------------

struct IdleResult {
    // The same thread before and after the window, matched by its id; the report subtracts the
    // counters of the two.
    std::vector<std::pair<Task, Task>> threads;  // before, after
    double seconds = 0;
};

// Opens the instance, makes a few exchanges so that the library has been active, then leaves it
// alone and compares each thread's context switches at both ends of the window.
IdleResult run_idle(const Config& cfg) {
    const Bytes command = command_payload();
    const Bytes reply = reply_payload();
    constexpr long kExchanges = 20;
    PrinterResponder peer(frame_of(reply), kExchanges);
    peer.start("bench-printer");
    configure_files(peer.slave_path());
    g_callback_at.assign(kExchanges, 0);
    g_callbacks.store(0);
    if (KOVRA_ConfigurarInterface(on_reply) != 1) die("KOVRA_ConfigurarInterface failed");
    for (long i = 0; i < kExchanges; ++i) kovra_exchange(command, reply);
    // The library's ACK of the last reply must have reached the printer
    // before the window opens.
    const int64_t limit = now_ns() + 2'000'000'000;
    while (peer.host_acks() < static_cast<size_t>(kExchanges) && now_ns() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Time for the threads to go back to waiting after the last ACK, so that the switches this
    // takes fall before the window.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    IdleResult r;
    const auto before = read_tasks();
    const int64_t t0 = now_ns();
    std::this_thread::sleep_for(std::chrono::duration<double>(cfg.idle_seconds));
    const auto after = read_tasks();
    // The rates use the time that really passed, as a sleep can last longer than requested.
    r.seconds = static_cast<double>(now_ns() - t0) / 1e9;
    // A thread that started or ended during the window has no counterpart in the other list and is
    // left out.
    for (const auto& b : before)
        for (const auto& a : after)
            if (a.tid == b.tid) r.threads.emplace_back(b, a);

    KOVRA_DestruirInterface();
    peer.stop();
    return r;
}

// ---- Links at scale --------------------------------------------------------------------------

// K links exchanging at once, each on its own printer and its own calling
// thread; then the same links open and idle.
struct ScaleResult {
    int links = 0;
    long exchanges = 0;
    // Leaves out the printers' threads, although they run in the same process.
    double client_cpu_us = 0;  // callers + the library's threads, per exchange
    double median_us = 0;
    double idle_wakeups_per_s = 0;
};

// Opens all links first, lets their callers start measuring together, then keeps the same links
// open for the idle count. No callback is registered, so g_callbacks and g_callback_at play no
// part.
ScaleResult run_scale(const Config& cfg, int links) {
    const Bytes command = command_payload();
    const Bytes reply = reply_payload();
    // The exchanges are divided among the links, so the total work stays about the same: 2000
    // exchanges are 2000 on one link or 250 on each of eight. With fewer exchanges than links,
    // each still makes one.
    const long per_link = std::max(1L, cfg.exchanges / links);
    const size_t total = static_cast<size_t>(cfg.warmup + per_link);
    std::vector<std::unique_ptr<PrinterResponder>> peers;
    std::vector<int> handles;
    for (int k = 0; k < links; ++k) {
        peers.push_back(std::make_unique<PrinterResponder>(frame_of(reply), total + 20));
        peers.back()->start("bench-printer");
        const int link = KOVRA_Abrir(peers.back()->slave_path().c_str(), 115200, nullptr, nullptr);
        if (link == 0) die(std::string("KOVRA_Abrir failed: ") + KOVRA_UltimoErro());
        handles.push_back(link);
    }
    std::vector<pid_t> library_tids = tids_named("kovra-manager");
    for (pid_t t : tids_named("kovra-receiver")) library_tids.push_back(t);

    // Together these form a start gate: each caller reports in after its warm-up and holds until
    // go is set. Without it, early links would be measured while others were still warming up.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::vector<int64_t>> latency(static_cast<size_t>(links));
    std::vector<int64_t> caller_cpu(static_cast<size_t>(links), 0);
    std::vector<std::thread> callers;
    for (int k = 0; k < links; ++k) {
        callers.emplace_back([&, k] {
            // Each thread writes only to its own slot in latency and caller_cpu, so no lock is
            // needed; the join makes the values visible to the main thread.
            const auto i = static_cast<size_t>(k);
            for (long w = 0; w < cfg.warmup; ++w) link_exchange(handles[i], command, reply);
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            // Read after the gate opens, so the time spent spinning on it is not charged to the
            // exchanges.
            const int64_t c0 = thread_cpu_ns(gettid());
            for (long e = 0; e < per_link; ++e) {
                const Stamps st = link_exchange(handles[i], command, reply);
                latency[i].push_back(st.fetched - st.start);
            }
            caller_cpu[i] = thread_cpu_ns(gettid()) - c0;
        });
    }
    while (ready.load() < links) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int64_t lib0 = 0;
    // The library's threads serve all links together, so their CPU time is read as one sum before
    // the gate opens and again after the last caller has finished.
    for (pid_t t : library_tids) lib0 += thread_cpu_ns(t);
    go.store(true);
    for (auto& t : callers) t.join();
    int64_t lib1 = 0;
    for (pid_t t : library_tids) lib1 += thread_cpu_ns(t);

    ScaleResult r;
    r.links = links;
    r.exchanges = per_link * links;
    // Starts with what the library's threads used; the loop below adds each caller's share.
    int64_t client = lib1 - lib0;
    std::vector<int64_t> all;
    for (int k = 0; k < links; ++k) {
        client += caller_cpu[static_cast<size_t>(k)];
        all.insert(all.end(), latency[static_cast<size_t>(k)].begin(), latency[static_cast<size_t>(k)].end());
    }
    // From nanoseconds to microseconds, then divided by the exchanges of all links, so the figure
    // can be compared between different numbers of links.
    r.client_cpu_us = static_cast<double>(client) / 1000.0 / static_cast<double>(r.exchanges);
    // The median over the pooled latencies of all links, not an average of one median per link.
    r.median_us = summarize(all).median;

    // Idle: the library's ACK of each last reply must have reached its printer.
    const int64_t limit = now_ns() + 2'000'000'000;
    for (auto& p : peers)
        while (p->host_acks() < total && now_ns() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto before = read_tasks();
    const int64_t t0 = now_ns();
    std::this_thread::sleep_for(std::chrono::duration<double>(cfg.idle_seconds));
    const auto after = read_tasks();
    const double seconds = static_cast<double>(now_ns() - t0) / 1e9;
    // Counts voluntary and involuntary switches of the threads whose name starts with "kovra-";
    // rfind with position 0 tests for exactly that prefix. The printers' and the main thread's
    // switches are left out.
    long library = 0;
    for (const auto& b : before)
        for (const auto& a : after)
            if (a.tid == b.tid && a.name.rfind("kovra-", 0) == 0)
                library += (a.voluntary - b.voluntary) + (a.involuntary - b.involuntary);
    r.idle_wakeups_per_s = static_cast<double>(library) / seconds;

    // The links are closed while their printers still run, as in the other phases.
    for (int link : handles) KOVRA_Fechar(link);
    for (auto& p : peers) p->stop();
    return r;
}

// ---- Report -------------------------------------------------------------------------------

double us(int64_t ns) { return static_cast<double>(ns) / 1000.0; }

void print_row(const char* name, const ClientResults& r) {
    const Summary s = summarize(r.latency);
    // Exchanges per second of wall time: 200 exchanges in 10,000,000 ns give 20,000. Without a
    // recorded wall time the rate is printed as 0 instead of dividing by it.
    const double rate = r.wall_ns > 0 ? static_cast<double>(r.exchanges) * 1e9 / static_cast<double>(r.wall_ns) : 0;
    std::printf("  %-16s %9.1f %9.1f %9.1f %10.1f %12.0f\n", name, s.min, s.median, s.p99, s.max, rate);
}

void print_pair(const char* what, const std::vector<int64_t>& v) {
    const Summary s = summarize(v);
    std::printf("  %-48s %9.1f %9.1f\n", what, s.median, s.p99);
}

void print_switches(const char* name, const ClientResults& r, bool library_threads) {
    const double n = static_cast<double>(r.exchanges);
    // The empty column keeps the figures under the headings they have in the CPU table, whose
    // first column is for the whole process.
    std::printf("  %-16s %9s %9.2f %9.2f ", name, "", static_cast<double>(r.peer_switches) / n,
                static_cast<double>(r.caller_switches) / n);
    if (library_threads) std::printf("%9.2f %9.2f\n", static_cast<double>(r.helper_switches) / n,
                                     static_cast<double>(r.caller_switches + r.helper_switches) / n);
    else std::printf("%9s %9.2f\n", "-", static_cast<double>(r.caller_switches) / n);
}

// All figures are averages per exchange. Without helper threads a dash stands in the threads
// column, and the client's cost is the caller's alone.
void print_cpu(const char* name, const ClientResults& r, bool library_threads) {
    const double n = static_cast<double>(r.exchanges);
    const double process = us(r.process_cpu_ns) / n;
    const double peer = us(r.peer_cpu_ns) / n;
    const double caller = us(r.caller_cpu_ns) / n;
    const double lib = us(r.helper_cpu_ns) / n;
    std::printf("  %-16s %9.1f %9.1f %9.1f ", name, process, peer, caller);
    if (library_threads) std::printf("%9.1f %9.1f\n", lib, caller + lib);
    else std::printf("%9s %9.1f\n", "-", caller);
}

// The cost on the client's side of the line: caller plus helper threads, without the peer. It is
// the basis of the CPU targets, since the process total also contains the simulated printer.
double client_cpu_us(const ClientResults& r) {
    return (us(r.caller_cpu_ns) + us(r.helper_cpu_ns)) / static_cast<double>(r.exchanges);
}

double process_cpu_us(const ClientResults& r) { return us(r.process_cpu_ns) / static_cast<double>(r.exchanges); }

// Ten bits on the line for each byte, in milliseconds: 100 bytes at 9600 baud take 100 * 10 * 1000
// / 9600, about 104.2 ms.
double wire_ms(int bytes, int baud) { return bytes * 10.0 * 1000.0 / baud; }

}  // namespace

int main(int argc, char** argv) {
    const Config cfg = parse_args(argc, argv);

    // The library reads and writes its two files in the working directory.
    char dir_template[] = "/tmp/link_bench.XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) die("cannot make a scratch directory");
    g_scratch = dir;
    // Registered once the name is set and before the first phase, so a run that ends early still
    // removes the directory. The string is built before main, so it is destroyed only after this
    // handler has run.
    std::atexit(remove_scratch);
    if (chdir(dir) != 0) die("cannot enter " + g_scratch);
    pthread_setname_np(pthread_self(), "link_bench");

    // Each client collects all its rounds in one of these, so medians and percentiles are taken
    // over the whole run and not per phase.
    ClientResults kovra_r, link_r, modbus_r, bare_r, relay_r, signal_r;
    const std::vector<std::function<void(long)>> phases = {
        [&](long n) { run_kovra_phase(cfg, n, kovra_r); },
        [&](long n) { run_kovra_phase(cfg, n, link_r, Api::link); },
        [&](long n) { run_modbus_phase(cfg, n, modbus_r); },
        [&](long n) { run_bare_phase(cfg.warmup, n, bare_r); },
        [&](long n) { run_relay_phase(cfg.warmup, n, relay_r); },
        [&](long n) { run_relay_signal_phase(cfg.warmup, n, signal_r); },
    };
    if (!cfg.profile.empty()) {
        // The two lists here follow the order of phases, and one index selects from all three. A
        // client added to one has to be added at the same place in the others.
        const std::vector<std::string> names = {"kovra", "link", "modbus", "bare", "relay", "relay+sig"};
        const std::vector<ClientResults*> results = {&kovra_r, &link_r, &modbus_r, &bare_r, &relay_r, &signal_r};
        const auto it = std::find(names.begin(), names.end(), cfg.profile);
        if (it == names.end()) die("unknown client " + cfg.profile);
        const auto k = static_cast<size_t>(it - names.begin());
        // The same split into rounds as in the full run, but without other clients in between. The
        // idle window and the scale runs are skipped in this mode.
        for (int round = 0; round < cfg.rounds; ++round)
            phases[k](cfg.exchanges / cfg.rounds + (round < cfg.exchanges % cfg.rounds ? 1 : 0));
        const ClientResults& r = *results[k];
        const double n = static_cast<double>(r.exchanges);
        std::printf("%s: caller %.1f us CPU, %.2f context switches per exchange; threads %.1f us, %.2f; "
                    "peer %.1f us; median latency %.1f us\n",
                    cfg.profile.c_str(), us(r.caller_cpu_ns) / n, static_cast<double>(r.caller_switches) / n,
                    us(r.helper_cpu_ns) / n, static_cast<double>(r.helper_switches) / n,
                    us(r.peer_cpu_ns) / n, summarize(r.latency).median);
        return 0;
    }
    for (int round = 0; round < cfg.rounds; ++round) {
        // The remainder is spread over the first rounds, one exchange each, so the sum is exactly
        // what was requested: 7 exchanges in 3 rounds become 3, 2 and 2.
        const long n = cfg.exchanges / cfg.rounds + (round < cfg.exchanges % cfg.rounds ? 1 : 0);
        // Forwards, then backwards: no client always follows the same one.
        for (size_t i = 0; i < phases.size(); ++i) phases[round % 2 == 0 ? i : phases.size() - 1 - i](n);
    }
    const IdleResult idle = run_idle(cfg);
    std::vector<ScaleResult> scale;
    // The targets at the end compare the last entry with the first, so 1 has to stay in front and
    // 8 at the back.
    for (const int links : {1, 2, 4, 8}) scale.push_back(run_scale(cfg, links));


    // Taken from real frames instead of being written down, so the report and the wire times
    // follow any change in the framing.
    const int cmd_frame = static_cast<int>(frame_of(command_payload()).size());
    const int reply_frame = static_cast<int>(frame_of(reply_payload()).size());

    std::printf("link_bench: %ld exchanges per client (+%ld warm-up per phase), %d rounds alternating,\n"
                "  libkovra against %s on a pseudo-terminal;\n"
                "  libmodbus %s RTU client (response time-out %u ms, byte time-out %u ms: upper bounds\n"
                "  only, no added delay) against the bench's responder on another pseudo-terminal.\n"
                "  libkovra: %d-byte command (frame %d), ACK, %d-byte reply (frame %d), ACK.\n"
                "  Modbus: read %d holding registers, request %d bytes, response %d bytes.\n\n",
                cfg.exchanges, cfg.warmup, cfg.rounds,
                cfg.peer == Peer::minimal ? "the bench's responder thread" : "the virtual_printer engine",
                LIBMODBUS_VERSION_STRING, kModbusResponseTimeoutUs / 1000, kModbusByteTimeoutUs / 1000,
                kCommandBytes, cmd_frame, kReplyBytes, reply_frame, kRegisters, kModbusRequestBytes,
                kModbusResponseBytes);

    std::printf("Exchange latency, call to reply in hand (us)\n");
    std::printf("  %-16s %9s %9s %9s %10s %12s\n", "", "min", "median", "p99", "max", "exchanges/s");
    print_row("libkovra", kovra_r);
    print_row("kovra link", link_r);
    print_row("libmodbus RTU", modbus_r);
    print_row("floor: bare", bare_r);
    print_row("floor: relay", relay_r);
    print_row("floor: relay+sig", signal_r);
    // The divisor of the latency ratios in this section; a ratio below 1 means faster than
    // libmodbus.
    const double modbus_median = summarize(modbus_r.latency).median;
    const double ratio = summarize(kovra_r.latency).median / modbus_median;
    std::printf("  ratio of medians to libmodbus: libkovra %.2f, bare %.2f, relay %.2f, relay+sig %.2f\n"
                "  (bare: one thread reads and writes the port itself; relay: the library's\n"
                "  thread shape, receiver -> manager -> reply pipe -> caller, with nothing else;\n"
                "  relay+sig: the relay with O_ASYNC and its SIGIO sent to its receiver thread)\n\n",
                ratio, summarize(bare_r.latency).median / modbus_median,
                summarize(relay_r.latency).median / modbus_median,
                summarize(signal_r.latency).median / modbus_median);

    std::printf("Inside the exchange (us)                                median       p99\n");
    print_pair("libkovra: call -> printer's ACK written", kovra_r.call_to_ack);
    print_pair("floor, relay: call -> printer's ACK written", relay_r.call_to_ack);
    print_pair("floor, relay+sig: call -> printer's ACK written", signal_r.call_to_ack);
    print_pair("libkovra: printer's ACK written -> send returns", kovra_r.ack_to_return);
    print_pair("libkovra: reply checksum written -> callback", kovra_r.sum_to_callback);
    print_pair("libkovra: reply checksum written -> reply fetched", kovra_r.last_to_fetch);
    print_pair("libmodbus: response CRC written -> call returns", modbus_r.last_to_fetch);
    print_pair("floor, bare: reply checksum written -> in hand", bare_r.last_to_fetch);
    print_pair("floor, relay: reply checksum written -> fetched", relay_r.last_to_fetch);
    print_pair("floor, relay+sig: reply checksum written -> fetched", signal_r.last_to_fetch);
    std::printf("\n");

    std::printf("CPU per exchange (us). process: getrusage, all threads, the in-process peer\n"
                "included; peer, caller, threads (the library's, or the relay's): per-thread CPU\n"
                "clocks; client = caller + threads\n");
    std::printf("  %-16s %9s %9s %9s %9s %9s\n", "", "process", "peer", "caller", "threads", "client");
    print_cpu("libkovra", kovra_r, true);
    print_cpu("kovra link", link_r, true);
    print_cpu("libmodbus RTU", modbus_r, false);
    print_cpu("floor: bare", bare_r, false);
    print_cpu("floor: relay", relay_r, true);
    print_cpu("floor: relay+sig", signal_r, true);
    // libmodbus is the reference for both CPU ratios: the first leaves out the peer's work, the
    // second includes it.
    const double m_client = client_cpu_us(modbus_r), m_process = process_cpu_us(modbus_r);
    std::printf("  ratio to libmodbus, client (process): libkovra %.2f (%.2f), bare %.2f (%.2f),\n"
                "  relay %.2f (%.2f)\n",
                client_cpu_us(kovra_r) / m_client, process_cpu_us(kovra_r) / m_process,
                client_cpu_us(bare_r) / m_client, process_cpu_us(bare_r) / m_process,
                client_cpu_us(relay_r) / m_client, process_cpu_us(relay_r) / m_process);
    std::printf("  context switches per exchange (voluntary + involuntary):\n");
    std::printf("  %-16s %9s %9s %9s %9s %9s\n", "", "", "peer", "caller", "threads", "client");
    print_switches("libkovra", kovra_r, true);
    print_switches("kovra link", link_r, true);
    print_switches("libmodbus RTU", modbus_r, false);
    print_switches("floor: bare", bare_r, false);
    print_switches("floor: relay", relay_r, true);
    print_switches("floor: relay+sig", signal_r, true);
    std::printf("\n");

    std::printf("Idle %.2f s with the instance open: context switches per thread\n", idle.seconds);
    std::printf("  %-16s %7s %11s %10s\n", "thread", "tid", "vol+invol", "per second");
    long library = 0, others = 0;
    for (const auto& [b, a] : idle.threads) {
        // The sum of both kinds of context switches that this thread made during the window.
        const long d = (a.voluntary - b.voluntary) + (a.involuntary - b.involuntary);
        std::printf("  %-16s %7d %11ld %10.1f\n", a.name.c_str(), a.tid, d, static_cast<double>(d) / idle.seconds);
        // Only threads named with the "kovra-" prefix count towards the target. The main thread is
        // excluded from the others as well, because its sleep forms the window and causes a switch
        // of its own.
        if (a.name.rfind("kovra-", 0) == 0) library += d;
        else if (a.tid != gettid()) others += d;
    }
    std::printf("  library threads: %.1f wake-ups/s; other threads but the sleeping main one: %.1f/s\n"
                "  (the main thread's own sleep counts once)\n\n",
                static_cast<double>(library) / idle.seconds, static_cast<double>(others) / idle.seconds);

    std::printf("Links at scale: K links exchanging at once, each on its own printer and calling thread\n");
    std::printf("  %-6s %10s %12s %14s %16s\n", "links", "exchanges", "median (us)", "client CPU/ex", "idle wake-ups/s");
    for (const ScaleResult& r : scale)
        std::printf("  %-6d %10ld %12.1f %11.1f us %16.1f\n", r.links, r.exchanges, r.median_us, r.client_cpu_us,
                    r.idle_wakeups_per_s);
    std::printf("\n");

    // The two added ones are the ACK bytes, one in each direction.
    const int kovra_wire = cmd_frame + 1 + reply_frame + 1;
    const int modbus_wire = kModbusRequestBytes + kModbusResponseBytes;
    std::printf("Wire time of one exchange, 10 bits per byte (the physical limit; a pty has none)\n");
    std::printf("  %-16s %6s %12s %12s %18s\n", "", "bytes", "9600 baud", "115200 baud", "measured median");
    std::printf("  %-16s %6d %9.2f ms %9.2f ms %15.1f us\n", "libkovra", kovra_wire, wire_ms(kovra_wire, 9600),
                wire_ms(kovra_wire, 115200), summarize(kovra_r.latency).median);
    std::printf("  %-16s %6d %9.2f ms %9.2f ms %15.1f us\n", "Modbus RTU", modbus_wire,
                wire_ms(modbus_wire, 9600), wire_ms(modbus_wire, 115200), summarize(modbus_r.latency).median);
    // The silence occurs twice per exchange, before the request and before the response. At 9600
    // baud one gap is 3.5 * 10 * 1000 / 9600, about 3.65 ms, so 7.29 ms in all; above 19200 baud
    // it is a fixed 1.75 ms, so 3.50 ms.
    std::printf("  (Modbus RTU also keeps 3.5 characters of silence before each frame: +%.2f ms at 9600,\n"
                "  +%.2f ms above 19200 baud per exchange)\n",
                2 * 3.5 * 10 * 1000.0 / 9600, 2 * 1.75);

    // The relay floors are what the library's thread shape costs here with no
    // library code in it; "relay + signal" adds the port signal the library's
    // design keeps, so the library is judged against that one.
    auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
    const double kovra_median = summarize(kovra_r.latency).median;
    const double relay_median = summarize(relay_r.latency).median;
    const double signal_median = summarize(signal_r.latency).median;
    const double ack_median = summarize(kovra_r.ack_to_return).median;
    const double callback_median = summarize(kovra_r.sum_to_callback).median;
    const double idle_rate = static_cast<double>(library) / idle.seconds;
    const double kovra_client = client_cpu_us(kovra_r), signal_client = client_cpu_us(signal_r);
    // The calling thread alone, without helpers. It shows what an application's own thread pays,
    // which the client total would hide when work moves between threads.
    auto caller_us = [](const ClientResults& r) { return us(r.caller_cpu_ns) / static_cast<double>(r.exchanges); };
    const double caller_ratio = caller_us(kovra_r) / caller_us(relay_r);
    std::printf("\nTargets                                              libkovra   verdict  relay floor  relay+sig\n");
    std::printf("  median latency / libmodbus's, at most 1.00        %8.2f  %8s %12.2f %10.2f\n", ratio,
                verdict(ratio <= 1.0), relay_median / modbus_median, signal_median / modbus_median);
    // The columns to the right put the floors through the same division, so the relay+sig column
    // is 1.00 by definition.
    std::printf("  median latency / relay+sig floor's, at most 1.00  %8.2f  %8s %12.2f %10.2f\n",
                kovra_median / signal_median, verdict(kovra_median <= signal_median),
                relay_median / signal_median, 1.0);
    std::printf("  ACK written -> send returns, median under 100 us  %8.1f  %8s\n", ack_median,
                verdict(ack_median < 100.0));
    std::printf("  checksum written -> callback, median under 100 us %8.1f  %8s\n", callback_median,
                verdict(callback_median < 100.0));
    // Judged by the count and not by the rounded rate: one switch in a window of 60 s prints as
    // 0.0 and still misses the target.
    std::printf("  library wake-ups per second while idle: 0         %8.1f  %8s\n", idle_rate,
                verdict(library == 0));
    std::printf("  client CPU per exchange / libmodbus's, at most 1  %8.2f  %8s %12.2f %10.2f\n",
                kovra_client / m_client, verdict(kovra_client <= m_client),
                client_cpu_us(relay_r) / m_client, signal_client / m_client);
    std::printf("  client CPU per exchange / relay+sig's, at most 1  %8.2f  %8s %12.2f %10.2f\n",
                kovra_client / signal_client, verdict(kovra_client <= signal_client),
                client_cpu_us(relay_r) / signal_client, 1.0);
    std::printf("  caller CPU per exchange / relay's caller, <= 1.10 %8.2f  %8s %12.2f %10.2f\n",
                caller_ratio, verdict(caller_ratio <= 1.10), 1.0, caller_us(signal_r) / caller_us(relay_r));
    // The link raises no signal, so it is judged against the plain relay.
    const double link_median = summarize(link_r.latency).median;
    const double link_client = client_cpu_us(link_r), relay_client = client_cpu_us(relay_r);
    const double link_caller_ratio = caller_us(link_r) / caller_us(relay_r);
    // Both figures are already per exchange, so 1.00 means that eight links cost no more CPU for
    // each exchange than one does.
    const double scale_ratio = scale.back().client_cpu_us / scale.front().client_cpu_us;
    // Taken from the run with the most links, where wake-ups that grow with the number of open
    // links would show most clearly.
    const double idle8 = scale.back().idle_wakeups_per_s;
    std::printf("\nTargets, kovra link (no signal)                    kovra link  verdict  relay floor\n");
    std::printf("  median latency / relay floor's, at most 1.00      %8.2f  %8s %12.2f\n",
                link_median / relay_median, verdict(link_median <= relay_median), 1.0);
    std::printf("  client CPU per exchange / relay's, at most 1.00   %8.2f  %8s %12.2f\n",
                link_client / relay_client, verdict(link_client <= relay_client), 1.0);
    std::printf("  caller CPU per exchange / relay's caller, <= 1.00 %8.2f  %8s %12.2f\n", link_caller_ratio,
                verdict(link_caller_ratio <= 1.0), 1.0);
    std::printf("  CPU per exchange, 8 links / 1 link, at most 1.10  %8.2f  %8s\n", scale_ratio,
                verdict(scale_ratio <= 1.10));
    std::printf("  wake-ups per second, 8 links open and idle: 0     %8.1f  %8s\n", idle8,
                verdict(idle8 == 0));
    return 0;
}
