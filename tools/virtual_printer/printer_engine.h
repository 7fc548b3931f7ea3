// The emulated printer: serves the host's frames on a pseudo-terminal with
// the answers and replies its Options ask for, and keeps a log of what
// happened that tests can inspect.
//
//   kovra::vp::Options o;
//   o.reply = kovra::vp::ReplyMode::echo;
//   kovra::vp::VirtualPrinter printer(o);
//   printer.start();                       // serves on a thread of its own
//   ... open printer.slave_path() as the serial port ...
//   printer.wait_for(kovra::vp::EventKind::reply_acked, 1, 2s);
//   printer.stop();                        // or let the destructor do it
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_frame_reader.h"
#include "options.h"
#include "pseudo_terminal.h"
#include "trace.h"
#include "unique_fd.h"

namespace kovra::vp {

enum class EventKind {
    frame_received,    // a frame that passed the decoder: payload, raw
    bad_frame,         // a frame the decoder rejected or too long: raw
    frame_dropped,     // ACK or NAK from the host inside a frame: raw (part)
    ignored_at_speed,  // bytes read while the line was at another speed: raw
    answer_sent,       // byte: ACK or NAK, written to the host
    reply_sent,        // payload, raw (the frame), transmission: 1, 2, ...
    reply_acked,       // the host ACKed the waiting reply: payload
    reply_naked,       // the host NAKed the waiting reply: payload, transmission
    reply_given_up,    // no ACK after the last transmission (NAK or time-out): payload
    host_ack,          // ACK from the host with no reply waiting
    host_nak,          // NAK from the host with no reply waiting
    write_failed,      // the host did not take the bytes in time: raw (all of them)
};

const char* to_string(EventKind kind);

struct Event {
    EventKind kind;
    Bytes payload;
    Bytes raw;
    unsigned char byte = 0;
    int transmission = 0;
    std::chrono::steady_clock::time_point at;
};

class VirtualPrinter {
public:
    // Opens the pseudo-terminal at once, so slave_path() is valid before
    // start(). Throws std::runtime_error when that fails, and
    // std::invalid_argument for options out of range.
    explicit VirtualPrinter(Options options);
    ~VirtualPrinter();  // stop()
    VirtualPrinter(const VirtualPrinter&) = delete;
    VirtualPrinter& operator=(const VirtualPrinter&) = delete;

    // The path the host opens as its serial port, e.g. "/dev/pts/5".
    const std::string& slave_path() const { return pty_.slave_path; }
    // The printer's end; for tests that want to write to the host directly.
    int master_fd() const { return pty_.master.get(); }

    // Serves on a background thread. At most once per object.
    void start();
    // Asks the serving loop to end and joins its thread (if start() made
    // one). Safe to call more than once.
    void stop();
    // Serves on the calling thread until request_stop() or, with
    // exit_after, the last frame's exchange is over. At most once per object,
    // and not together with start().
    void run();
    // Asks the serving loop to end without waiting for it. Only writes to an
    // eventfd, so a signal handler may call it.
    void request_stop() noexcept;

    // The serving loop has ended (stop, exit_after, or a dead line).
    bool finished() const;
    bool wait_finished(std::chrono::milliseconds timeout) const;

    // The log, in order. Safe from any thread while the printer serves.
    std::vector<Event> events() const;
    std::vector<Event> events(EventKind kind) const;
    size_t count(EventKind kind) const;
    // Waits until at least n events of `kind` are in the log.
    bool wait_for(EventKind kind, size_t n, std::chrono::milliseconds timeout) const;
    // Waits until `done` holds for the log.
    bool wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                    std::chrono::milliseconds timeout) const;
    void clear_events();

private:
    using Clock = std::chrono::steady_clock;

    struct PendingReply {
        Bytes payload;
        Bytes frame;
        int transmissions = 0;
        Clock::time_point deadline;
    };

    // Serving-loop pieces, all on the serving thread.
    void serve();
    bool line_at_wanted_speed() const;
    void take_bytes(const Bytes& bytes);
    void on_frame(const Bytes& raw, bool overflow, const Bytes& payload);
    void on_host_answer(unsigned char answer);
    std::optional<unsigned char> decide_answer(const Bytes& raw, bool good);
    void queue_reply(const Bytes& request_payload);
    void send_next_reply();
    void transmit_reply();
    void on_reply_timeout();
    bool transmit(const Bytes& bytes, const std::string& note);
    bool exchange_over() const;
    void linger_until_taken();

    void log(EventKind kind, Bytes payload = {}, Bytes raw = {}, unsigned char byte = 0,
             int transmission = 0);
    void mark_finished();

    Options opts_;
    speed_t wanted_speed_ = B0;  // B0: any
    PseudoTerminal pty_;
    UniqueFd stop_fd_;
    Trace trace_;

    HostFrameReader reader_;
    Bytes last_refused_;  // nak_first: the frame being NAKed, as received
    int refusals_ = 0;
    long frames_seen_ = 0;
    std::optional<PendingReply> waiting_;  // sent, awaiting the host's answer
    std::deque<PendingReply> queued_;

    std::thread thread_;
    bool ran_ = false;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    bool finished_ = false;
};

}  // namespace kovra::vp
