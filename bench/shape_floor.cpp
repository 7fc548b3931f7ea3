// SPDX-License-Identifier: MIT
#include "shape_floor.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>
#include <thread>

#include "kovra.h"
#include "peers.h"
#include "base/unique_fd.h"

namespace bench {
namespace {

using kovra::UniqueFd;

// Times a command-and-reply exchange with three simple clients: one thread that does its own port
// I/O, a relay with a receiver and a manager thread, and the same relay with SIGIO raised for the
// port. run_phase starts a printer peer and has the phase build its client, which calls back into
// a loop of warm-up and then counted exchanges, the latter between two CPU marks. Once the peer
// has stopped, its write times are paired by index with the client's stamps. Failures in setup or
// in an exchange end the process through die.
constexpr int kGiveUpMs = 2000;  // a stalled floor client ends the run

struct Stamps {
    int64_t start, fetched;
};

UniqueFd open_raw_port(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!fd) die("cannot open " + path);
    termios t{};
    if (tcgetattr(fd.get(), &t) != 0) die("tcgetattr failed on " + path);
    // Without raw mode the terminal layer could echo, translate control bytes and hold input back
    // until a newline, which would break the frames.
    cfmakeraw(&t);
    // One byte is enough to complete a read and no timer runs, so a read returns what is there and
    // can be shorter than a frame.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd.get(), TCSANOW, &t) != 0) die("tcsetattr failed on " + path);
    return fd;
}

// Reads once what the port holds, waiting for it; dies on silence.
ssize_t read_some(int fd, unsigned char* buf, size_t size, const char* who) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The two seconds apply to each wait, not to the whole answer, and start afresh after a
        // signal. A poll error other than EINTR falls through to read, whose result then decides.
        const int r = ::poll(&p, 1, kGiveUpMs);
        if (r == 0) die(std::string(who) + ": no answer");
        if (r < 0 && errno == EINTR) continue;
        const ssize_t n = ::read(fd, buf, size);
        if (n > 0) return n;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        die(std::string(who) + ": the port failed");
    }
}

// ---- bare ------------------------------------------------------------------------------

Stamps bare_exchange(int port, const Bytes& command, const Bytes& reply_frame) {
    Stamps s{};
    s.start = now_ns();
    if (!write_all(port, command.data(), command.size())) die("bare client: write failed");
    Bytes answer;
    answer.reserve(1 + reply_frame.size());
    std::array<unsigned char, 256> chunk;
    // The peer sends its ACK and the reply in two writes, so the answer can arrive in any number
    // of pieces. The length wanted is one ACK byte plus the whole frame.
    while (answer.size() < 1 + reply_frame.size()) {
        const ssize_t n = read_some(port, chunk.data(), chunk.size(), "bare client");
        answer.insert(answer.end(), chunk.begin(), chunk.begin() + n);
    }
    const unsigned char ack = KOVRA_ACK;
    if (!write_all(port, &ack, 1)) die("bare client: write failed");
    // Taken after the client's own ACK is written but before the comparison, so the check adds
    // nothing to the latency.
    s.fetched = now_ns();
    if (answer.size() != 1 + reply_frame.size() || answer[0] != KOVRA_ACK ||
        !std::equal(reply_frame.begin(), reply_frame.end(), answer.begin() + 1))
        die("bare client: wrong answer");
    return s;
}

// ---- relay -----------------------------------------------------------------------------

volatile sig_atomic_t g_relay_signal_flag = 1;
extern "C" void relay_signal_handler(int) { g_relay_signal_flag = 0; }

// The process-wide SIGIO action of the relay + signal floor, as the library
// installs its own (no SA_RESTART), put back as it was afterwards.
class RelaySignalAction {
public:
    // SIGIO ends a process by default on Linux, so this action must be in place before a relay
    // turns signals on, and must outlive it.
    RelaySignalAction() {
        struct sigaction a {};
        a.sa_handler = relay_signal_handler;
        sigemptyset(&a.sa_mask);
        if (sigaction(SIGIO, &a, &before_) != 0) die("relay: sigaction failed");
    }
    ~RelaySignalAction() { (void)sigaction(SIGIO, &before_, nullptr); }
    RelaySignalAction(const RelaySignalAction&) = delete;
    RelaySignalAction& operator=(const RelaySignalAction&) = delete;

private:
    struct sigaction before_ {};
};

// A relay of two threads. The receiver reads the port, passes ACK or NAK to the caller through
// answer_ and a futex, and sends whole frames over a socket pair to the manager. The manager
// unpacks the frame, answers the printer and puts the payload into a pipe, where exchange picks it
// up. There is one answer_ slot, so only one exchange may run at a time.
class BareRelay {
public:
    BareRelay(const std::string& path, bool signal)
        : signal_(signal), port_(open_raw_port(path)), stop_(eventfd(0, EFD_CLOEXEC)) {
        int pair[2];
        // SOCK_SEQPACKET keeps message boundaries, so one recv in manage yields one frame and no
        // length prefix is needed.
        if (!stop_ || ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            die("relay: cannot make its channels");
        frames_in_.reset(pair[0]);
        frames_out_.reset(pair[1]);
        int reply[2];
        if (::pipe2(reply, O_CLOEXEC) != 0) die("relay: cannot make its pipe");
        reply_read_.reset(reply[0]);
        reply_write_.reset(reply[1]);
        if (fcntl(reply[0], F_SETFL, O_NONBLOCK) != 0) die("relay: fcntl failed");
        // Started only once every descriptor is in place, because the threads use them at once.
        // The constructor then waits for both thread ids, so tids() is complete for its callers.
        receiver_ = std::thread([this] { run(signal_ ? "relay-sig-recv" : "relay-receiver", receiver_tid_, &BareRelay::receive); });
        manager_ = std::thread([this] { run(signal_ ? "relay-sig-mgr" : "relay-manager", manager_tid_, &BareRelay::manage); });
        while (receiver_tid_.load() == 0 || manager_tid_.load() == 0) std::this_thread::yield();
    }
    ~BareRelay() {
        // One write stops both threads, since neither reads the counter back to zero. They are
        // joined here, before the members close the descriptors they use.
        const uint64_t one = 1;
        (void)!::write(stop_.get(), &one, sizeof one);
        receiver_.join();
        manager_.join();
    }
    BareRelay(const BareRelay&) = delete;
    BareRelay& operator=(const BareRelay&) = delete;

    std::vector<pid_t> tids() const { return {receiver_tid_.load(), manager_tid_.load()}; }

    Stamps exchange(const Bytes& command, const Bytes& payload) {
        Stamps s{};
        s.start = now_ns();
        // Cleared before the command is written; doing it afterwards could wipe out a quick answer
        // and leave the caller waiting.
        answer_.store(0, std::memory_order_release);
        if (!write_all(port_.get(), command.data(), command.size())) die("relay: write failed");
        const timespec give_up{kGiveUpMs / 1000, 0};
        uint32_t answer;
        while ((answer = answer_.load(std::memory_order_acquire)) == 0) {
            // The kernel sleeps only if answer_ is still 0, so an ACK stored between the load and
            // this call is not missed. Early wake-ups and signals just go round the loop, and each
            // new wait gets the full two seconds.
            if (syscall(SYS_futex, &answer_, FUTEX_WAIT_PRIVATE, 0u, &give_up, nullptr, 0) != 0 &&
                errno == ETIMEDOUT)
                die("relay: no answer");
        }
        if (answer != KOVRA_ACK) die("relay: the printer refused the frame");
        std::array<unsigned char, LINK_BUFFER_SIZE> got;
        // A single read is enough for the 100-byte payload: the manager writes it in one call, and
        // pipe writes of up to PIPE_BUF bytes are atomic.
        const ssize_t n = read_some(reply_read_.get(), got.data(), got.size(), "relay");
        s.fetched = now_ns();
        if (static_cast<size_t>(n) != payload.size() || !std::equal(payload.begin(), payload.end(), got.begin()))
            die("relay: wrong reply");
        return s;
    }

private:
    void run(const char* name, std::atomic<pid_t>& tid, void (BareRelay::*body)()) {
        // Linux refuses names longer than 15 characters; the longest used here has 14.
        pthread_setname_np(pthread_self(), name);
        tid.store(gettid());
        (this->*body)();
    }

    // Waits for `fd` or the stop descriptor; false once stopped.
    bool wait(int fd) const {
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                // In the signal form SIGIO can interrupt this poll, as its handler is installed
                // without SA_RESTART, so EINTR is ordinary here.
                if (errno == EINTR) continue;
                return false;
            }
            // Stop wins when both are ready. True can also mean a hang-up or error on `fd`, so the
            // caller must still check what its read returns.
            return (fds[1].revents & POLLIN) == 0;
        }
    }

    // The port's SIGIO goes to this thread alone, as the library's does to
    // its receiver.
    void route_signal() {
        // Must run on the receiver thread, because gettid names the owner. The owner is set before
        // O_ASYNC, so that no signal is raised without one, and the existing flags are kept.
        const int flags = fcntl(port_.get(), F_GETFL);
        f_owner_ex owner{F_OWNER_TID, gettid()};
        if (flags < 0 || fcntl(port_.get(), F_SETOWN_EX, &owner) != 0 ||
            fcntl(port_.get(), F_SETFL, flags | O_ASYNC) != 0)
            die("relay: cannot route SIGIO");
    }

    void receive() {
        if (signal_) route_signal();
        // Kept outside the read loop, so a frame split over several reads continues where it left
        // off.
        enum class State { idle, in_frame, checksum } state = State::idle;
        Bytes frame;
        frame.reserve(LINK_BUFFER_SIZE);
        std::array<unsigned char, 256> chunk;
        while (wait(port_.get())) {
            const ssize_t n = ::read(port_.get(), chunk.data(), chunk.size());
            if (n <= 0) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                return;
            }
            for (ssize_t i = 0; i < n; ++i) {
                const unsigned char b = chunk[static_cast<size_t>(i)];
                switch (state) {
                    case State::idle:
                        if (b == KOVRA_ACK || b == KOVRA_NAK) {
                            // The value is stored before the wake, so the woken caller finds it;
                            // the release pairs with the acquire load in exchange.
                            answer_.store(b, std::memory_order_release);
                            syscall(SYS_futex, &answer_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
                        } else if (b == KOVRA_STX) {
                            frame.assign(1, b);
                            state = State::in_frame;
                        }
                        break;
                    case State::in_frame:
                        // Bytes beyond LINK_BUFFER_SIZE are dropped, yet ETX is still looked for,
                        // so an overlong frame ends normally and always fits the manager's buffer.
                        if (frame.size() < LINK_BUFFER_SIZE) frame.push_back(b);
                        if (b == KOVRA_ETX) state = State::checksum;
                        break;
                    case State::checksum:
                        if (frame.size() < LINK_BUFFER_SIZE) frame.push_back(b);
                        (void)::send(frames_in_.get(), frame.data(), frame.size(), MSG_NOSIGNAL);
                        state = State::idle;
                        break;
                }
            }
        }
    }

    void manage() {
        std::array<unsigned char, LINK_BUFFER_SIZE> frame;
        while (wait(frames_out_.get())) {
            // Does not block if poll woke the thread without a message; the loop then goes back to
            // wait, where a stop is noticed.
            const ssize_t n = ::recv(frames_out_.get(), frame.data(), frame.size(), MSG_DONTWAIT);
            if (n <= 0) continue;
            const int m = unformat_command(frame.data(), static_cast<int>(n));
            // A positive m is the payload length, and the payload then stands at the start of
            // `frame`. The answer goes to the port before the payload goes to the pipe, so the
            // caller's latency includes it, as with the bare client.
            const unsigned char answer = m > 0 ? KOVRA_ACK : KOVRA_NAK;
            (void)write_all(port_.get(), &answer, 1);
            if (m > 0) (void)write_all(reply_write_.get(), frame.data(), static_cast<size_t>(m));
        }
    }

    bool signal_;
    UniqueFd port_;
    UniqueFd stop_;
    UniqueFd frames_in_, frames_out_;
    UniqueFd reply_read_, reply_write_;
    // Zero means no answer yet. The futex call needs a 32-bit word, hence the type for a single
    // byte.
    std::atomic<uint32_t> answer_{0};
    std::atomic<pid_t> receiver_tid_{0}, manager_tid_{0};
    std::thread receiver_, manager_;
};

// ---- phases ----------------------------------------------------------------------------

template <typename Exchange>
void run_phase(long warmup, long n, ClientResults& out, const char* name, Exchange&& make_client) {
    const Bytes reply_frame = frame_of(reply_payload());
    const size_t total = static_cast<size_t>(warmup + n);
    PrinterResponder peer(reply_frame, total);
    peer.start("bench-printer");
    std::vector<Stamps> stamps;
    stamps.reserve(total);
    // The client lives only inside this call, so it has closed its port before the peer is stopped
    // below.
    make_client(peer.slave_path(), [&](auto&& exchange, const std::vector<pid_t>& helpers) {
        for (long i = 0; i < warmup; ++i) stamps.push_back(exchange());
        const CpuMark a = cpu_mark(helpers, peer.tid());
        for (long i = 0; i < n; ++i) stamps.push_back(exchange());
        const CpuMark b = cpu_mark(helpers, peer.tid());
        add_cpu(out, a, b);
    });
    // Joins the serving thread, which must happen before its vectors are read.
    peer.stop();
    // Pairing by index holds only if each exchange left exactly one stamp; a lost frame would
    // shift all later pairs.
    if (peer.reply_written().size() != total) die(std::string(name) + ": the printer lost frames");
    // Skips the warm-up: with 100 warm-up and 1000 counted exchanges, indices 100 to 1099 are
    // used.
    for (size_t i = static_cast<size_t>(warmup); i < total; ++i) {
        out.latency.push_back(stamps[i].fetched - stamps[i].start);
        // The peer stamps after its write returns, so a quick client can be ahead of it and this
        // difference can be negative.
        out.last_to_fetch.push_back(stamps[i].fetched - peer.reply_written()[i]);
        out.call_to_ack.push_back(peer.ack_written()[i] - stamps[i].start);
    }
    out.exchanges += n;
}

}  // namespace

void run_bare_phase(long warmup, long n, ClientResults& out) {
    run_phase(warmup, n, out, "bare client", [](const std::string& slave, auto&& measure) {
        const UniqueFd port = open_raw_port(slave);
        const Bytes command = frame_of(command_payload());
        const Bytes reply_frame = frame_of(reply_payload());
        // The list of helpers is empty because the calling thread does all the client's work.
        measure([&] { return bare_exchange(port.get(), command, reply_frame); }, std::vector<pid_t>{});
    });
}

void run_relay_phase(long warmup, long n, ClientResults& out) {
    run_phase(warmup, n, out, "relay", [](const std::string& slave, auto&& measure) {
        BareRelay relay(slave, false);
        const Bytes command = frame_of(command_payload());
        // Compared without framing, since the manager has already unpacked the frame; the bare
        // client compares the whole frame instead.
        const Bytes payload = reply_payload();
        measure([&] { return relay.exchange(command, payload); }, relay.tids());
    });
}

}  // namespace bench

namespace bench {

void run_relay_signal_phase(long warmup, long n, ClientResults& out) {
    run_phase(warmup, n, out, "relay + signal", [](const std::string& slave, auto&& measure) {
        // Declared before the relay and so destroyed after it: the handler stays installed until
        // both relay threads are joined and the port is closed.
        const RelaySignalAction action;
        BareRelay relay(slave, true);
        const Bytes command = frame_of(command_payload());
        const Bytes payload = reply_payload();
        measure([&] { return relay.exchange(command, payload); }, relay.tids());
    });
}

}  // namespace bench
