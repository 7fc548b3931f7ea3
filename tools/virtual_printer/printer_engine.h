/* SPDX-License-Identifier: MIT */
// The emulated printer: serves the host's frames on a pseudo-terminal with
// the answers and replies its Options ask for, and keeps a log of what
// happened that tests can inspect. Like one printer on one line it works on
// one command at a time (a frame that comes while a reply awaits the host's
// answer is held, then answered; refused after kHoldLimit), and it forgets a
// host that closed the line: replies still waiting are dropped.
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

#include "chaos.h"
#include "wire/frame_receiver.h"
#include "host_frame_reader.h"
#include "options.h"
#include "pseudo_terminal.h"
#include "trace.h"
#include "base/unique_fd.h"

namespace kovra::vp {

enum class EventKind {
    frame_received,    // a frame that passed the decoder: payload, raw
    bad_frame,         // a frame the decoder rejected or too long: raw
    frame_dropped,     // ACK or NAK from the host inside a frame: raw (part)
    ignored_at_speed,  // bytes read while the line was at another speed: raw
    answer_sent,       // byte: ACK or NAK; raw: the answer as written (twice with dup_ack)
    answer_withheld,   // a frame left unanswered (--answer silent, chaos silence): raw
    noise_sent,        // chaos: stray bytes written before an answer or a reply: raw
    reply_sent,        // payload, raw (the frame as written), transmission: 1, 2, ...
    reply_acked,       // the host ACKed the waiting reply: payload
    reply_naked,       // the host NAKed the waiting reply: payload, transmission
    reply_given_up,    // no ACK after the last transmission (NAK, time-out, or a
                       // truncated frame that the host cannot answer): payload
    host_ack,          // ACK from the host with no reply waiting
    host_nak,          // NAK from the host with no reply waiting
    write_failed,      // the host did not take the bytes in time: raw (all of them)
    frame_held,        // a frame came while a reply awaited the host's answer: raw
    host_departed,     // no process has the line open any more; transmission:
                       // the replies dropped (or kept, with keep_across_hosts)
};

const char* to_string(EventKind kind);

// With the log kept, the raw bytes of noise_sent, answer_sent and reply_sent
// events, in log order, are exactly the bytes written to the host (unless a
// write_failed event says a write was cut short).
struct Event {
    EventKind kind;
    Bytes payload;
    Bytes raw;
    unsigned char byte = 0;
    int transmission = 0;
    std::chrono::steady_clock::time_point at;
    // Events of written bytes: when the write began (a chaos pause makes it
    // last); otherwise the same as `at`.
    std::chrono::steady_clock::time_point began;
    Faults faults = 0;  // what chaos did to this answer, frame or reply
    long reply = 0;     // reply events: the reply's number, from 1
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
    size_t event_count() const;  // without copying the log
    // Waits until at least n events of `kind` are in the log.
    bool wait_for(EventKind kind, size_t n, std::chrono::milliseconds timeout) const;
    // Waits until `done` holds for the log.
    bool wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                    std::chrono::milliseconds timeout) const;
    void clear_events();

private:
    using Clock = std::chrono::steady_clock;

    // A frame that came while the printer was busy with a reply's exchange.
    struct HeldFrame {
        Bytes raw;
        bool overflow = false;
        Bytes payload;
        Clock::time_point since;
    };

    struct PendingReply {
        long id = 0;
        Bytes payload;
        bool compress = false;
        Faults faults = 0;  // chaos decisions that hold for every transmission
        Bytes frame;
        int transmissions = 0;
        Clock::time_point deadline;
    };

    // Serving-loop pieces, all on the serving thread.
    void serve();
    bool line_at_wanted_speed() const;
    void take_bytes(const Bytes& bytes);
    // A frame from the host: answered now, or held while the printer is busy.
    void take_frame(const Bytes& raw, bool overflow, const Bytes& payload);
    void on_frame(const Bytes& raw, bool overflow, const Bytes& payload);
    // A reply still waits for the host's answer, or is about to go out.
    bool busy() const;
    // Answers the held frame once the printer is free, or NAKs it after kHoldLimit.
    void serve_held();
    void busy_nak(const Bytes& raw, const Bytes& payload, const std::string& why);
    // The host closed the line: a fresh printer for the next one.
    void on_host_departed();
    void on_host_opened();
    void on_host_answer(unsigned char answer);
    std::optional<unsigned char> decide_answer(const Bytes& raw, bool good);
    void queue_reply(const Bytes& request_payload);
    void send_next_reply();
    void transmit_replies(std::vector<PendingReply> batch);
    void on_reply_timeout();
    bool transmit(const Bytes& bytes, const std::string& note,
                  std::optional<Chaos::Pause> pause = std::nullopt);
    bool exchange_over() const;
    void linger_until_taken();

    void log(EventKind kind, Bytes payload = {}, Bytes raw = {}, unsigned char byte = 0,
             int transmission = 0, Faults faults = 0, long reply = 0,
             std::optional<Clock::time_point> began = std::nullopt);
    void mark_finished();

    Options opts_;
    speed_t wanted_speed_ = B0;  // B0: any
    PseudoTerminal pty_;
    UniqueFd stop_fd_;
    Trace trace_;

    // inotify on the slave while no host is known to have it open; invalid
    // when that cannot be watched (then departures go unnoticed).
    UniqueFd opened_watch_;
    bool host_present_ = false;
    std::optional<HeldFrame> held_;

    HostFrameReader reader_;
    Bytes last_refused_;  // nak_first: the frame being NAKed, as received
    int refusals_ = 0;
    long frames_seen_ = 0;
    // Sent and awaiting the host's answer, in the order they went out: the
    // host answers frames in the order it completes them.
    std::deque<PendingReply> in_flight_;
    std::deque<PendingReply> queued_;
    long replies_made_ = 0;

    Chaos chaos_;
    // The host's receiver as it follows our bytes: no frame starts while a
    // broken one (a truncated reply) is still open there, or the two would
    // run together into one frame.
    FrameReceiver host_view_;

    std::thread thread_;
    bool ran_ = false;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    bool finished_ = false;
};

}  // namespace kovra::vp
