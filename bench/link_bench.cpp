// link_bench: the library's exchange with a printer on a pseudo-terminal,
// measured beside the same exchange shape done by libmodbus (RTU client,
// read 50 holding registers) on another pseudo-terminal.
//
// One exchange: a 40-byte command, answered by ACK and a 100-byte reply
// that the library ACKs; for Modbus an 8-byte request and a 105-byte
// response. The peers run in this process on threads of their own, so their
// write timestamps and ours share one steady clock. Phases alternate between
// the two clients in rounds, so that load from elsewhere on the machine falls
// on both alike.
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <modbus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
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
#include "printer_engine.h"
#include "pseudo_terminal.h"
#include "unique_fd.h"

namespace {

using kovra::UniqueFd;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

constexpr int kCommandBytes = 40;
constexpr int kReplyBytes = 100;
constexpr int kRegisters = 50;  // 100 data bytes in the Modbus response
constexpr int kModbusRequestBytes = 8;
constexpr int kModbusResponseBytes = 3 + 2 * kRegisters + 2;
// Upper bounds only: libmodbus waits this long for a response to start and
// between its bytes; neither adds delay when the peer answers.
constexpr uint32_t kModbusResponseTimeoutUs = 1'000'000;
constexpr uint32_t kModbusByteTimeoutUs = 100'000;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The scratch working directory, removed at exit whatever the way out.
std::string g_scratch;

void remove_scratch() {
    if (g_scratch.empty()) return;
    for (const char* name : {"ports.ini", "KOVRA.ini"}) unlink((g_scratch + "/" + name).c_str());
    rmdir(g_scratch.c_str());
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "link_bench: %s\n", what.c_str());
    std::exit(1);
}

// ---- Options ---------------------------------------------------------------------

enum class Peer { minimal, engine };

struct Config {
    long exchanges = 2000;
    long warmup = 50;  // per phase
    int rounds = 10;
    double idle_seconds = 2.0;
    Peer peer = Peer::minimal;
};

const char* kUsage =
    "usage: link_bench [--exchanges N] [--warmup N] [--rounds N] [--idle-seconds S]\n"
    "                  [--peer minimal|engine]\n"
    "  --exchanges N     measured exchanges per client (default 2000)\n"
    "  --warmup N        unmeasured exchanges before each phase (default 50)\n"
    "  --rounds N        phases per client, alternating with the other (default 10)\n"
    "  --idle-seconds S  idle window with the instance open (default 2)\n"
    "  --peer P          the library's printer: 'minimal' (a responder thread of\n"
    "                    this program, like the Modbus one) or 'engine' (the\n"
    "                    virtual_printer engine, timestamps from its event log)\n";

Config parse_args(int argc, char** argv) {
    Config c;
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
            } else if (a == "--help" || a == "-h") {
                std::fputs(kUsage, stdout);
                std::exit(0);
            } else {
                die("unknown option " + std::string(a) + "\n" + kUsage);
            }
        } catch (const std::logic_error&) {
            die("bad value for " + std::string(a));
        }
    }
    if (c.exchanges < 1 || c.warmup < 0 || c.rounds < 1 || c.rounds > c.exchanges ||
        c.idle_seconds <= 0)
        die(std::string("values out of range\n") + kUsage);
    return c;
}

// ---- Threads, CPU clocks and context switches ----------------------------------------

// The kernel's CPU clock of one thread of this process, addressed by thread id
// as glibc's pthread_getcpuclockid encodes it (per-thread, scheduler time).
// Needed for the library's receiver, whose pthread_t is not public.
int64_t thread_cpu_ns(pid_t tid) {
    const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0;
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int64_t process_cpu_ns() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto ns = [](const timeval& tv) { return int64_t{tv.tv_sec} * 1'000'000'000 + tv.tv_usec * 1000; };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
}

struct Task {
    pid_t tid = 0;
    std::string name;
    long voluntary = 0;
    long involuntary = 0;
};

// Every thread of this process with its context-switch counts; the
// process-wide /proc/self/status counts only the main thread.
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
    for (const auto& t : read_tasks())
        if (t.name == name) out.push_back(t.tid);
    return out;
}

// Runs `start` with SIGIO blocked, so that threads it creates inherit the
// block: the library's port signals belong to the process under test, and a
// peer stands for a device on the far end of the line.
void with_sigio_blocked(const std::function<void()>& start) {
    sigset_t io, old;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    pthread_sigmask(SIG_BLOCK, &io, &old);
    start();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool write_all(int fd, const unsigned char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, 100);
        } else if (!(n < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

// ---- Peers -----------------------------------------------------------------------------

// A serving thread on a pty master that waits in poll with no time-out, so
// that an idle line never wakes it.
class Responder {
public:
    Responder() : pty_(kovra::vp::open_pseudo_terminal()), stop_(eventfd(0, EFD_CLOEXEC)) {
        if (!stop_) die("eventfd failed");
    }
    virtual ~Responder() { stop(); }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    const std::string& slave_path() const { return pty_.slave_path; }
    pid_t tid() const { return tid_.load(); }

    void start(const char* name) {
        with_sigio_blocked([&] {
            thread_ = std::thread([this, name] {
                pthread_setname_np(pthread_self(), name);
                tid_.store(gettid());
                serve();
            });
        });
        while (tid_.load() == 0) std::this_thread::yield();
    }
    void stop() {
        const uint64_t one = 1;
        (void)!::write(stop_.get(), &one, sizeof one);
        if (thread_.joinable()) thread_.join();
    }

protected:
    virtual void take(const unsigned char* bytes, size_t n) = 0;
    int master() const { return pty_.master.get(); }

private:
    void serve() {
        unsigned char chunk[4096];
        for (;;) {
            pollfd fds[2] = {{pty_.master.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents & POLLIN) return;
            const ssize_t n = ::read(pty_.master.get(), chunk, sizeof chunk);
            if (n > 0) take(chunk, static_cast<size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR)) return;
        }
    }

    kovra::vp::PseudoTerminal pty_;
    UniqueFd stop_;
    std::thread thread_;
    std::atomic<pid_t> tid_{0};
};

// The printer at its plainest: every frame from the host gets ACK and then
// the reply frame, two writes, each stamped just after it returned.
class PrinterResponder final : public Responder {
public:
    PrinterResponder(Bytes reply_frame, size_t exchanges) : reply_(std::move(reply_frame)) {
        ack_written_.reserve(exchanges);
        reply_written_.reserve(exchanges);
    }
    // Read after stop(): the join orders them.
    const std::vector<int64_t>& ack_written() const { return ack_written_; }
    const std::vector<int64_t>& reply_written() const { return reply_written_; }
    size_t host_acks() const { return host_acks_.load(); }

protected:
    void take(const unsigned char* bytes, size_t n) override {
        for (size_t i = 0; i < n; ++i) {
            const unsigned char b = bytes[i];
            switch (state_) {
                case State::idle:
                    if (b == KOVRA_STX) state_ = State::in_frame;
                    else if (b == KOVRA_ACK) host_acks_.fetch_add(1);
                    break;
                case State::in_frame:
                    if (b == KOVRA_ETX) state_ = State::checksum;
                    break;
                case State::checksum:
                    state_ = State::idle;
                    answer();
                    break;
            }
        }
    }

private:
    enum class State { idle, in_frame, checksum };

    void answer() {
        const unsigned char ack = KOVRA_ACK;
        write_all(master(), &ack, 1);
        ack_written_.push_back(now_ns());
        write_all(master(), reply_.data(), reply_.size());
        reply_written_.push_back(now_ns());
    }

    Bytes reply_;
    State state_ = State::idle;
    std::vector<int64_t> ack_written_;
    std::vector<int64_t> reply_written_;
    std::atomic<size_t> host_acks_{0};
};

uint16_t crc16_modbus(const unsigned char* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

void append_crc(Bytes& frame) {
    const uint16_t crc = crc16_modbus(frame.data(), frame.size());
    frame.push_back(static_cast<unsigned char>(crc & 0xFF));  // low byte first
    frame.push_back(static_cast<unsigned char>(crc >> 8));
}

uint16_t register_value(int i) { return static_cast<uint16_t>(0x4100 + i * 7); }

// A Modbus RTU slave 1 that knows one request: read 50 holding registers at 0.
class ModbusResponder final : public Responder {
public:
    explicit ModbusResponder(size_t exchanges) {
        request_ = {0x01, 0x03, 0x00, 0x00, 0x00, kRegisters};
        append_crc(request_);
        response_ = {0x01, 0x03, 2 * kRegisters};
        for (int i = 0; i < kRegisters; ++i) {
            response_.push_back(static_cast<unsigned char>(register_value(i) >> 8));
            response_.push_back(static_cast<unsigned char>(register_value(i) & 0xFF));
        }
        append_crc(response_);
        response_written_.reserve(exchanges);
    }
    const std::vector<int64_t>& response_written() const { return response_written_; }
    size_t bad_requests() const { return bad_.load(); }

protected:
    void take(const unsigned char* bytes, size_t n) override {
        pending_.insert(pending_.end(), bytes, bytes + n);
        while (pending_.size() >= request_.size()) {
            if (!std::equal(request_.begin(), request_.end(), pending_.begin())) {
                bad_.fetch_add(1);
                pending_.clear();  // lost sync: wait for the client's next try
                return;
            }
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(request_.size()));
            write_all(master(), response_.data(), response_.size());
            response_written_.push_back(now_ns());
        }
    }

private:
    Bytes request_;
    Bytes response_;
    Bytes pending_;
    std::vector<int64_t> response_written_;
    std::atomic<size_t> bad_{0};
};

// ---- Results -------------------------------------------------------------------------

struct Summary {
    double min = 0, median = 0, p99 = 0, max = 0;
    bool empty = true;
};

Summary summarize(std::vector<int64_t> v) {
    Summary s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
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

struct ClientResults {
    std::vector<int64_t> latency;         // call to reply in hand
    std::vector<int64_t> ack_to_return;   // kovra: printer's ACK written -> send returned
    std::vector<int64_t> sum_to_callback; // kovra: reply checksum written -> callback
    std::vector<int64_t> last_to_fetch;   // last reply byte written -> reply in hand
    int64_t wall_ns = 0;                  // the measured loops only
    int64_t process_cpu_ns = 0;           // getrusage: every thread, the peer's too
    int64_t caller_cpu_ns = 0;            // the thread that calls the client
    int64_t library_threads_cpu_ns = 0;   // kovra-manager + kovra-receiver
    int64_t peer_cpu_ns = 0;
    long caller_switches = 0, library_switches = 0, peer_switches = 0;
    long exchanges = 0;
};

struct CpuMark {
    int64_t process = 0, caller = 0, library = 0, peer = 0, wall = 0;
    long caller_switches = 0, library_switches = 0, peer_switches = 0;
};

CpuMark cpu_mark(const std::vector<pid_t>& library_tids, pid_t peer_tid) {
    CpuMark m;
    for (const auto& t : read_tasks()) {
        const long d = t.voluntary + t.involuntary;
        if (t.tid == gettid()) m.caller_switches += d;
        else if (t.tid == peer_tid) m.peer_switches += d;
        else if (std::find(library_tids.begin(), library_tids.end(), t.tid) != library_tids.end())
            m.library_switches += d;
    }
    m.wall = now_ns();
    m.process = process_cpu_ns();
    m.caller = thread_cpu_ns(gettid());
    for (pid_t t : library_tids) m.library += thread_cpu_ns(t);
    m.peer = peer_tid ? thread_cpu_ns(peer_tid) : 0;
    return m;
}

void add_cpu(ClientResults& r, const CpuMark& a, const CpuMark& b) {
    r.wall_ns += b.wall - a.wall;
    r.process_cpu_ns += b.process - a.process;
    r.caller_cpu_ns += b.caller - a.caller;
    r.library_threads_cpu_ns += b.library - a.library;
    r.peer_cpu_ns += b.peer - a.peer;
    r.caller_switches += b.caller_switches - a.caller_switches;
    r.library_switches += b.library_switches - a.library_switches;
    r.peer_switches += b.peer_switches - a.peer_switches;
}

// ---- The library's side ----------------------------------------------------------------

// The callback runs on the library's manager thread; the teardown's join
// orders these writes before the phase reads them.
std::vector<int64_t> g_callback_at;
std::atomic<size_t> g_callbacks{0};

extern "C" void on_reply(int length) {
    const int64_t t = now_ns();
    const size_t i = g_callbacks.fetch_add(1);
    if (length == kReplyBytes && i < g_callback_at.size()) g_callback_at[i] = t;
}

Bytes command_payload() {
    Bytes p(kCommandBytes);
    for (int i = 0; i < kCommandBytes; ++i) p[static_cast<size_t>(i)] = static_cast<unsigned char>('0' + i % 40);
    return p;
}

Bytes reply_payload() {
    Bytes p(kReplyBytes);
    for (int i = 0; i < kReplyBytes; ++i) p[static_cast<size_t>(i)] = static_cast<unsigned char>('A' + i % 26);
    return p;
}

Bytes frame_of(const Bytes& payload) {
    int length = 0;
    std::unique_ptr<unsigned char, decltype(&std::free)> f(
        format_command(payload.data(), static_cast<int>(payload.size()), &length), &std::free);
    if (!f) die("format_command refused a payload");
    return Bytes(f.get(), f.get() + length);
}

// Points COMX at the pty and records COMX at 115200 baud (the pty ignores the
// speed) in the working directory, which is a scratch directory of ours.
void configure_files(const std::string& slave_path) {
    std::ofstream ports("ports.ini", std::ios::trunc);
    ports << slave_path << "\n";
    ports.close();
    if (!ports || write_config(4, 4) != 1) die("cannot write ports.ini / KOVRA.ini");
}

// One exchange as an application does it: send, then fetch the reply.
struct Stamps {
    int64_t start, sent, fetched;
};

Stamps kovra_exchange(const Bytes& command, const Bytes& expected) {
    Stamps s{};
    s.start = now_ns();
    if (KOVRA_EnviarDados(command.data(), static_cast<int>(command.size())) != 1)
        die("the library's send failed");
    s.sent = now_ns();
    unsigned char buf[LINK_BUFFER_SIZE];
    int got = 0;
    // One call normally; a library that only looks once per call gets more.
    while (got == 0 && now_ns() - s.start < 3'000'000'000) got = KOVRA_ObterRetorno(buf, sizeof buf, 2);
    s.fetched = now_ns();
    if (got != static_cast<int>(expected.size()) || !std::equal(expected.begin(), expected.end(), buf))
        die("the reply did not arrive whole (got " + std::to_string(got) + " bytes)");
    return s;
}

// Printer-side timestamps of exchange i: ACK written, reply frame written.
struct PrinterTimes {
    std::vector<int64_t> ack, reply;
};

void run_kovra_phase(const Config& cfg, long n, ClientResults& out) {
    const Bytes command = command_payload();
    const Bytes reply = reply_payload();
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
        const auto before = read_tasks();
        with_sigio_blocked([&] { engine->start(); });
        for (const auto& t : read_tasks())
            if (std::none_of(before.begin(), before.end(), [&](const Task& b) { return b.tid == t.tid; }))
                peer_tid = t.tid;
    }

    configure_files(slave);
    g_callback_at.assign(total, 0);
    g_callbacks.store(0);
    if (KOVRA_ConfigurarInterface(on_reply) != 1) die("KOVRA_ConfigurarInterface failed");
    std::vector<pid_t> library_tids = tids_named("kovra-manager");
    for (pid_t t : tids_named("kovra-receiver")) library_tids.push_back(t);

    std::vector<Stamps> stamps;
    stamps.reserve(total);
    for (long i = 0; i < cfg.warmup; ++i) stamps.push_back(kovra_exchange(command, reply));
    const CpuMark a = cpu_mark(library_tids, peer_tid);
    for (long i = 0; i < n; ++i) stamps.push_back(kovra_exchange(command, reply));
    const CpuMark b = cpu_mark(library_tids, peer_tid);
    add_cpu(out, a, b);

    // The callback runs after the payload is fetchable, and teardown may
    // overtake it: let the last one run first.
    const int64_t limit = now_ns() + 2'000'000'000;
    while (g_callbacks.load() < total && now_ns() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    KOVRA_DestruirInterface();
    PrinterTimes pt;
    if (minimal) {
        minimal->stop();
        pt.ack = minimal->ack_written();
        pt.reply = minimal->reply_written();
    } else {
        engine->stop();
        for (const auto& e : engine->events(kovra::vp::EventKind::answer_sent)) pt.ack.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(e.at.time_since_epoch()).count());
        for (const auto& e : engine->events(kovra::vp::EventKind::reply_sent)) pt.reply.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(e.at.time_since_epoch()).count());
    }
    if (pt.ack.size() != total || pt.reply.size() != total || g_callbacks.load() != total)
        die("the printer saw " + std::to_string(pt.ack.size()) + " frames and the callback ran " +
            std::to_string(g_callbacks.load()) + " times for " + std::to_string(total) + " exchanges");

    for (size_t i = static_cast<size_t>(cfg.warmup); i < total; ++i) {
        out.latency.push_back(stamps[i].fetched - stamps[i].start);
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
    std::unique_ptr<modbus_t, void (*)(modbus_t*)> owner(ctx, modbus_free);
    modbus_set_slave(ctx, 1);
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
        s.fetched = s.sent = now_ns();
        if (rc != kRegisters) die(std::string("modbus_read_registers: ") + modbus_strerror(errno));
        for (int i = 0; i < kRegisters; ++i)
            if (regs[i] != register_value(i)) die("modbus: wrong register value");
        stamps.push_back(s);
    };
    for (long i = 0; i < cfg.warmup; ++i) exchange();
    const CpuMark a = cpu_mark({}, peer.tid());
    for (long i = 0; i < n; ++i) exchange();
    const CpuMark b = cpu_mark({}, peer.tid());
    add_cpu(out, a, b);

    modbus_close(ctx);
    peer.stop();
    const auto& written = peer.response_written();
    if (written.size() != total || peer.bad_requests() != 0) die("the Modbus peer lost requests");
    for (size_t i = static_cast<size_t>(cfg.warmup); i < total; ++i) {
        out.latency.push_back(stamps[i].fetched - stamps[i].start);
        out.last_to_fetch.push_back(stamps[i].fetched - written[i]);
    }
    out.exchanges += n;
}

// ---- Idle window ---------------------------------------------------------------------------

struct IdleResult {
    std::vector<std::pair<Task, Task>> threads;  // before, after
    double seconds = 0;
};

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
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    IdleResult r;
    const auto before = read_tasks();
    const int64_t t0 = now_ns();
    std::this_thread::sleep_for(std::chrono::duration<double>(cfg.idle_seconds));
    const auto after = read_tasks();
    r.seconds = static_cast<double>(now_ns() - t0) / 1e9;
    for (const auto& b : before)
        for (const auto& a : after)
            if (a.tid == b.tid) r.threads.emplace_back(b, a);

    KOVRA_DestruirInterface();
    peer.stop();
    return r;
}

// ---- Report -------------------------------------------------------------------------------

double us(int64_t ns) { return static_cast<double>(ns) / 1000.0; }

void print_row(const char* name, const ClientResults& r) {
    const Summary s = summarize(r.latency);
    const double rate = r.wall_ns > 0 ? static_cast<double>(r.exchanges) * 1e9 / static_cast<double>(r.wall_ns) : 0;
    std::printf("  %-16s %9.1f %9.1f %9.1f %10.1f %12.0f\n", name, s.min, s.median, s.p99, s.max, rate);
}

void print_pair(const char* what, const std::vector<int64_t>& v) {
    const Summary s = summarize(v);
    std::printf("  %-48s %9.1f %9.1f\n", what, s.median, s.p99);
}

void print_switches(const char* name, const ClientResults& r, bool library_threads) {
    const double n = static_cast<double>(r.exchanges);
    std::printf("  %-16s %9s %9.2f %9.2f ", name, "", static_cast<double>(r.peer_switches) / n,
                static_cast<double>(r.caller_switches) / n);
    if (library_threads) std::printf("%9.2f %9.2f\n", static_cast<double>(r.library_switches) / n,
                                     static_cast<double>(r.caller_switches + r.library_switches) / n);
    else std::printf("%9s %9.2f\n", "-", static_cast<double>(r.caller_switches) / n);
}

void print_cpu(const char* name, const ClientResults& r, bool library_threads) {
    const double n = static_cast<double>(r.exchanges);
    const double process = us(r.process_cpu_ns) / n;
    const double peer = us(r.peer_cpu_ns) / n;
    const double caller = us(r.caller_cpu_ns) / n;
    const double lib = us(r.library_threads_cpu_ns) / n;
    std::printf("  %-16s %9.1f %9.1f %9.1f ", name, process, peer, caller);
    if (library_threads) std::printf("%9.1f %9.1f\n", lib, caller + lib);
    else std::printf("%9s %9.1f\n", "-", caller);
}

double wire_ms(int bytes, int baud) { return bytes * 10.0 * 1000.0 / baud; }

}  // namespace

int main(int argc, char** argv) {
    const Config cfg = parse_args(argc, argv);

    // The library reads and writes its two files in the working directory.
    char dir_template[] = "/tmp/link_bench.XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) die("cannot make a scratch directory");
    g_scratch = dir;
    std::atexit(remove_scratch);
    if (chdir(dir) != 0) die("cannot enter " + g_scratch);
    pthread_setname_np(pthread_self(), "link_bench");

    ClientResults kovra_r, modbus_r;
    for (int round = 0; round < cfg.rounds; ++round) {
        const long n = cfg.exchanges / cfg.rounds + (round < cfg.exchanges % cfg.rounds ? 1 : 0);
        if (round % 2 == 0) {
            run_kovra_phase(cfg, n, kovra_r);
            run_modbus_phase(cfg, n, modbus_r);
        } else {
            run_modbus_phase(cfg, n, modbus_r);
            run_kovra_phase(cfg, n, kovra_r);
        }
    }
    const IdleResult idle = run_idle(cfg);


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
    print_row("libmodbus RTU", modbus_r);
    const double ratio = summarize(kovra_r.latency).median / summarize(modbus_r.latency).median;
    std::printf("  ratio of medians libkovra / libmodbus: %.2f\n\n", ratio);

    std::printf("Inside the exchange (us)                                median       p99\n");
    print_pair("libkovra: printer's ACK written -> send returns", kovra_r.ack_to_return);
    print_pair("libkovra: reply checksum written -> callback", kovra_r.sum_to_callback);
    print_pair("libkovra: reply checksum written -> reply fetched", kovra_r.last_to_fetch);
    print_pair("libmodbus: response CRC written -> call returns", modbus_r.last_to_fetch);
    std::printf("\n");

    std::printf("CPU per exchange (us). process: getrusage, all threads, the in-process peer\n"
                "included; peer, caller, library: per-thread CPU clocks; client = caller + library\n");
    std::printf("  %-16s %9s %9s %9s %9s %9s\n", "", "process", "peer", "caller", "library", "client");
    print_cpu("libkovra", kovra_r, true);
    print_cpu("libmodbus RTU", modbus_r, false);
    const double kn = static_cast<double>(kovra_r.exchanges), mn = static_cast<double>(modbus_r.exchanges);
    const double k_client = (us(kovra_r.caller_cpu_ns) + us(kovra_r.library_threads_cpu_ns)) / kn;
    const double m_client = us(modbus_r.caller_cpu_ns) / mn;
    std::printf("  ratio libkovra / libmodbus: client %.2f, process %.2f\n", k_client / m_client,
                (us(kovra_r.process_cpu_ns) / kn) / (us(modbus_r.process_cpu_ns) / mn));
    std::printf("  context switches per exchange (voluntary + involuntary):\n");
    print_switches("libkovra", kovra_r, true);
    print_switches("libmodbus RTU", modbus_r, false);
    std::printf("\n");

    std::printf("Idle %.2f s with the instance open: context switches per thread\n", idle.seconds);
    std::printf("  %-16s %7s %11s %10s\n", "thread", "tid", "vol+invol", "per second");
    long library = 0, others = 0;
    for (const auto& [b, a] : idle.threads) {
        const long d = (a.voluntary - b.voluntary) + (a.involuntary - b.involuntary);
        std::printf("  %-16s %7d %11ld %10.1f\n", a.name.c_str(), a.tid, d, static_cast<double>(d) / idle.seconds);
        if (a.name.rfind("kovra-", 0) == 0) library += d;
        else if (a.tid != gettid()) others += d;
    }
    std::printf("  library threads: %.1f wake-ups/s; other threads but the sleeping main one: %.1f/s\n"
                "  (the main thread's own sleep counts once)\n\n",
                static_cast<double>(library) / idle.seconds, static_cast<double>(others) / idle.seconds);

    const int kovra_wire = cmd_frame + 1 + reply_frame + 1;
    const int modbus_wire = kModbusRequestBytes + kModbusResponseBytes;
    std::printf("Wire time of one exchange, 10 bits per byte (the physical limit; a pty has none)\n");
    std::printf("  %-16s %6s %12s %12s %18s\n", "", "bytes", "9600 baud", "115200 baud", "measured median");
    std::printf("  %-16s %6d %9.2f ms %9.2f ms %15.1f us\n", "libkovra", kovra_wire, wire_ms(kovra_wire, 9600),
                wire_ms(kovra_wire, 115200), summarize(kovra_r.latency).median);
    std::printf("  %-16s %6d %9.2f ms %9.2f ms %15.1f us\n", "Modbus RTU", modbus_wire,
                wire_ms(modbus_wire, 9600), wire_ms(modbus_wire, 115200), summarize(modbus_r.latency).median);
    std::printf("  (Modbus RTU also keeps 3.5 characters of silence before each frame: +%.2f ms at 9600,\n"
                "  +%.2f ms above 19200 baud per exchange)\n",
                2 * 3.5 * 10 * 1000.0 / 9600, 2 * 1.75);
    return 0;
}
