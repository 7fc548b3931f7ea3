// SPDX-License-Identifier: MIT
#include "printer_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "kovra.h"
#include "reply_frames.h"

namespace kovra::vp {
namespace {

// How long the host may leave the line full before a write is given up.
constexpr std::chrono::seconds kWriteLimit{1};
// How long the end of serving waits for the host to read the last bytes.
constexpr std::chrono::seconds kLingerLimit{2};
// How long a frame that came while the printer was busy waits for its
// answer; well inside the host's 4-5 s wait for it, so that a frame the host
// gave up on is never taken later.
constexpr std::chrono::seconds kHoldLimit{2};

// Reads away the events queued on an inotify descriptor.
void drain(int fd) {
    char buf[4096];
    // Ends when read() fails on the empty queue, so the descriptor must be non-blocking; a
    // blocking one would hang here.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

std::string baud_text(speed_t s) {
    // Zero from baud_of() stands for a speed without a number.
    const unsigned baud = baud_of(s);
    return baud ? std::to_string(baud) : "an unknown speed";
}

}  // namespace

const char* to_string(EventKind kind) {
    // Without a default label the compiler can warn when a new EventKind has no case here; "?" is
    // left for a value outside the enum.
    switch (kind) {
        case EventKind::frame_received: return "frame_received";
        case EventKind::bad_frame: return "bad_frame";
        case EventKind::frame_dropped: return "frame_dropped";
        case EventKind::ignored_at_speed: return "ignored_at_speed";
        case EventKind::answer_sent: return "answer_sent";
        case EventKind::answer_withheld: return "answer_withheld";
        case EventKind::noise_sent: return "noise_sent";
        case EventKind::reply_sent: return "reply_sent";
        case EventKind::reply_acked: return "reply_acked";
        case EventKind::reply_naked: return "reply_naked";
        case EventKind::reply_given_up: return "reply_given_up";
        case EventKind::host_ack: return "host_ack";
        case EventKind::host_nak: return "host_nak";
        case EventKind::write_failed: return "write_failed";
        case EventKind::frame_held: return "frame_held";
        case EventKind::host_departed: return "host_departed";
    }
    return "?";
}

// opts_ is declared ahead of trace_ and chaos_, so it is filled when they read it; the parameter
// has been moved from by then. The options are checked before the pseudo-terminal opens, so a bad
// one throws before any descriptor exists.
VirtualPrinter::VirtualPrinter(Options options)
    : opts_(std::move(options)), trace_(opts_.trace), chaos_(opts_.chaos) {
    if (opts_.nak_count < 0) throw std::invalid_argument("nak_count below 0");
    if (opts_.reply_transmissions < 1) throw std::invalid_argument("reply_transmissions below 1");
    if (opts_.reply_timeout.count() <= 0) throw std::invalid_argument("reply_timeout not positive");
    // Size matters here for a fixed payload alone: an echoed one comes from the request, and
    // queue_reply() copes with one that does not fit.
    if (opts_.reply == ReplyMode::fixed &&
        (opts_.reply_payload.empty() || opts_.reply_payload.size() > LINK_BUFFER_SIZE))
        throw std::invalid_argument("reply_payload must have 1 to LINK_BUFFER_SIZE bytes");
    if (std::string why; opts_.chaos.seed && !valid_chaos_rates(opts_.chaos.rates, why))
        throw std::invalid_argument(why);
    // Equal limits pass and give a pause of one fixed length.
    if (opts_.chaos.min_pause.count() < 0 || opts_.chaos.max_pause < opts_.chaos.min_pause)
        throw std::invalid_argument("chaos pauses must run from min_pause up to max_pause");
    // Speed 0 leaves wanted_speed_ at B0, which line_at_wanted_speed() accepts as any speed.
    if (opts_.speed != 0) {
        const auto s = speed_constant(opts_.speed);
        if (!s) throw std::invalid_argument("no termios speed for " + std::to_string(opts_.speed));
        wanted_speed_ = *s;
    }
    pty_ = open_pseudo_terminal();
    stop_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_fd_) throw std::runtime_error("eventfd failed");
    // If the slave cannot be watched, the printer keeps its own slave open instead, and serve()
    // then does not treat a hang-up as a departing host.
    opened_watch_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (opened_watch_ && inotify_add_watch(opened_watch_.get(), pty_.slave_path.c_str(), IN_OPEN) < 0)
        opened_watch_.reset();
    // Without a slave of its own the master hangs up once the host closes
    // the line; until a host opens it, the printer waits for the opening.
    if (opened_watch_) {
        drain(opened_watch_.get());  // our own opening
        pty_.slave.reset();
    }
}

// The thread uses the members, so it has to be joined before they are destroyed; destroying a
// joinable std::thread would also terminate the program.
VirtualPrinter::~VirtualPrinter() { stop(); }

void VirtualPrinter::start() {
    if (ran_) throw std::logic_error("VirtualPrinter serves only once");
    // Nothing sets ran_ back, so a stopped printer cannot be started again.
    ran_ = true;
    thread_ = std::thread([this] {
        // An exception that left a thread function would terminate the process. It becomes a trace
        // note instead, and waiters still learn that serving has ended.
        try {
            serve();
        } catch (const std::exception& e) {
            trace_.note(std::string("stopped: ") + e.what());
        }
        mark_finished();
    });
}

void VirtualPrinter::run() {
    if (ran_) throw std::logic_error("VirtualPrinter serves only once");
    ran_ = true;
    try {
        // Here the caller can receive the exception, but finished_ is set first so that other
        // threads in wait_finished() do not sit out their time-out.
        serve();
    } catch (...) {
        mark_finished();
        throw;
    }
    mark_finished();
}

void VirtualPrinter::request_stop() noexcept {
    // An eventfd takes exactly eight bytes. The count stays until it is read, so a request made
    // before serving starts is not lost. A write could fail with EAGAIN when the counter is full,
    // but then the descriptor is already readable and the result can be ignored.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_fd_.get(), &one, sizeof one);
}

void VirtualPrinter::stop() {
    request_stop();
    // After the first join the thread is no longer joinable, so a repeated call just adds to the
    // eventfd. The serving thread itself must not call this: it would join itself.
    if (thread_.joinable()) thread_.join();
}

bool VirtualPrinter::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

bool VirtualPrinter::wait_finished(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Returns at once if serving has already ended, and false if the time runs out first.
    return changed_.wait_for(lock, timeout, [this] { return finished_; });
}

void VirtualPrinter::mark_finished() {
    {
        // The lock is released before the notification, so a woken waiter does not run straight
        // into a held mutex.
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
}

void VirtualPrinter::log(EventKind kind, Bytes payload, Bytes raw, unsigned char byte,
                         int transmission, Faults faults, long reply,
                         std::optional<Clock::time_point> began) {
    // With keep_log off nothing is stored and nobody is notified, so waiting for an event can do
    // no more than time out.
    if (!opts_.keep_log) return;
    const auto now = Clock::now();
    // Without a start time, `began` and `at` get the same clock reading, so an event without a
    // write has no apparent duration.
    Event event{kind, std::move(payload), std::move(raw), byte, transmission, now,
                began.value_or(now), faults, reply};
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    changed_.notify_all();
}

std::vector<Event> VirtualPrinter::events() const {
    std::lock_guard lock(mutex_);
    // Hands out a copy, since the serving thread may append and move the vector's storage as soon
    // as the lock is gone.
    return events_;
}

std::vector<Event> VirtualPrinter::events(EventKind kind) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
        if (e.kind == kind) out.push_back(e);
    return out;
}

size_t VirtualPrinter::count(EventKind kind) const { return events(kind).size(); }

size_t VirtualPrinter::event_count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

bool VirtualPrinter::wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                                std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // `done` runs with mutex_ held, so it must look at the vector it is given; calling events() or
    // count() from it would lock the mutex a second time. The end of serving does not cut this
    // wait short.
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
}

bool VirtualPrinter::wait_for(EventKind kind, size_t n, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&](const std::vector<Event>& log) {
            size_t seen = 0;
            // Adds 1 for each match. Events logged before the call count too, so with two ACKs
            // already in the log a wait for n = 2 returns at once.
            for (const auto& e : log) seen += e.kind == kind;
            return seen >= n;
        },
        timeout);
}

void VirtualPrinter::clear_events() {
    std::lock_guard lock(mutex_);
    // Only the log is emptied: frames_seen_ and the reply numbers run on.
    events_.clear();
}

// ---- Serving loop -------------------------------------------------------------

// Replies held back behind a cut one wait for an answer byte that only a
// new frame from the host would bring.
bool VirtualPrinter::exchange_over() const {
    // A queued reply that can still go out keeps the exchange open. One stuck behind a cut frame
    // does not, or exit_after would wait for a host frame that may not come.
    return !held_ && in_flight_.empty() && (queued_.empty() || !host_view_.idle());
}

void VirtualPrinter::serve() {
    Bytes chunk;
    for (;;) {
        // The held frame goes first because answering it may queue a reply, which the next call
        // can send in the same pass. The exit test comes after both so that it sees what they
        // started.
        serve_held();
        send_next_reply();
        // Rejected frames count towards exit_after as well; a held frame counts once it is
        // answered. Zero or less sets no limit.
        if (opts_.exit_after > 0 && frames_seen_ >= opts_.exit_after && exchange_over()) {
            linger_until_taken();
            return;
        }

        std::optional<Clock::time_point> wake;
        // The front deadline is enough: in_flight_ is filled by one batch at a time, and a batch
        // shares one deadline.
        if (!in_flight_.empty()) wake = in_flight_.front().deadline;
        // The earlier limit wins. With 3000 ms left for the reply and a frame held for 500 ms, the
        // loop wakes after 1500 ms.
        if (held_ && (!wake || held_->since + kHoldLimit < *wake)) wake = held_->since + kHoldLimit;
        int timeout_ms = -1;
        if (wake) {
            // Rounded up, so 0.4 ms left waits 1 ms rather than spinning with a zero time-out. A
            // deadline already past is raised to 0, because poll() takes a negative time-out as no
            // limit.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now());
            timeout_ms = static_cast<int>(std::max<long long>(0, left.count()));
        }
        if (!host_present_ && opened_watch_) {
            // No host: the master would only report its hang-up.
            pollfd fds[2] = {{stop_fd_.get(), POLLIN, 0}, {opened_watch_.get(), POLLIN, 0}};
            // After EINTR the revents are still the zeros set above, so the pass falls through to
            // the time-out check and loops.
            if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
                trace_.note(ending_note(LineWait::poll_failed));
                return;
            }
            if (fds[0].revents & POLLIN) return;
            if (fds[1].revents & POLLIN) on_host_opened();
            // Replies kept across hosts still run out of time while no host is there.
            on_reply_timeout();
            continue;
        }
        const LineWait event = wait_for_host(pty_, stop_fd_.get(), timeout_ms, chunk);
        if (event == LineWait::stopped) return;
        // Without a slave of its own the printer reads a hang-up as the host closing the line and
        // goes on to wait for the next opening. With one, the hang-up falls to the test below.
        if (event == LineWait::hung_up && !pty_.slave) {
            on_host_departed();
            continue;
        }
        // An empty note marks an event the loop survives; any other text ends serving.
        if (*ending_note(event) != '\0') {
            trace_.note(ending_note(event));
            return;
        }
        // Bytes are handled before the time-outs, so an answer read in this pass still settles a
        // reply whose deadline has just passed.
        if (event == LineWait::bytes) take_bytes(chunk);
        on_reply_timeout();
    }
}

void VirtualPrinter::on_host_opened() {
    // Several openings collapse into one, and the events used up here do not wake the loop again
    // after the host leaves.
    drain(opened_watch_.get());
    host_present_ = true;
}

void VirtualPrinter::on_host_departed() {
    // Counted before the queues are cleared, for the note and the event below. A held frame is not
    // part of the number.
    const size_t waiting = in_flight_.size() + queued_.size();
    const bool keep = opts_.keep_across_hosts;
    // Everything tied to the old host goes together. A stale host_view_ could hold back the first
    // reply to the next host, and a half-read frame could join that host's first bytes.
    // frames_seen_ and replies_made_ stay, so exit_after and reply numbers span hosts.
    if (!keep) {
        in_flight_.clear();
        queued_.clear();
        held_.reset();
        reader_.reset();
        host_view_ = FrameReceiver();
        last_refused_.clear();
        refusals_ = 0;
    }
    host_present_ = false;
    trace_.note("the host closed the line; " + std::to_string(waiting) + " waiting repl" +
                (waiting == 1 ? "y " : "ies ") + (keep ? "kept (--keep-replies)" : "dropped"));
    log(EventKind::host_departed, {}, {}, 0, static_cast<int>(waiting));
}

bool VirtualPrinter::busy() const {
    // A queued reply makes the printer busy only if it can be sent. Behind a cut frame it has to
    // wait for an answer byte to close that frame; holding the host's new frame for its sake would
    // hold back that very byte.
    return !in_flight_.empty() || (!queued_.empty() && host_view_.idle());
}

void VirtualPrinter::take_frame(const Bytes& raw, bool overflow, const Bytes& payload) {
    // held_ is tested too, because an ACK earlier in the same bytes may have freed the printer
    // before serve_held() ran; the new frame must not overtake the held one.
    if (!busy() && !held_) {
        on_frame(raw, overflow, payload);
        return;
    }
    // One command at a time: a busy printer takes this one once the reply
    // before it has had its answer. A host that does not wait for the
    // answer to its frame gets NAK for the next one.
    if (held_) {
        busy_nak(raw, overflow ? Bytes{} : payload, "busy: a frame already waits");
        return;
    }
    // The decoded payload is kept along with the raw bytes, so nothing is decoded twice. `since`
    // starts the kHoldLimit clock.
    held_ = HeldFrame{raw, overflow, payload, Clock::now()};
    trace_.note("busy: frame held until the reply's exchange is over");
    log(EventKind::frame_held, {}, raw);
}

void VirtualPrinter::busy_nak(const Bytes& raw, const Bytes& payload, const std::string& why) {
    // Counts and logs the frame as on_frame() would, but skips decide_answer() and chaos_: the NAK
    // goes out whatever answer mode is set, and the nak_first count is left alone. Callers pass an
    // empty payload for an overlong frame, which logs it as bad.
    ++frames_seen_;
    if (!payload.empty()) log(EventKind::frame_received, payload, raw);
    else log(EventKind::bad_frame, {}, raw);
    const Bytes nak{static_cast<unsigned char>(KOVRA_NAK)};
    const auto began = Clock::now();
    if (transmit(nak, "NAK (" + why + ")"))
        log(EventKind::answer_sent, {}, nak, KOVRA_NAK, 0, 0, 0, began);
}

void VirtualPrinter::serve_held() {
    if (!held_) return;
    if (!busy()) {
        // Moved out before held_ is reset, since on_frame() takes references that would otherwise
        // point into a destroyed frame.
        HeldFrame f = std::move(*held_);
        held_.reset();
        on_frame(f.raw, f.overflow, f.payload);
        return;
    }
    if (Clock::now() >= held_->since + kHoldLimit) {
        const HeldFrame f = std::move(*held_);
        held_.reset();
        busy_nak(f.raw, f.overflow ? Bytes{} : f.payload, "busy: the reply before it had no answer within " +
                          std::to_string(kHoldLimit.count()) + " s");
    }
}

void VirtualPrinter::linger_until_taken() {
    // A host that went away must not hold us here: bounded.
    wait_until_taken(pty_, stop_fd_.get(), kLingerLimit);
}

bool VirtualPrinter::line_at_wanted_speed() const {
    return wanted_speed_ == B0 || line_speed(pty_) == wanted_speed_;
}

void VirtualPrinter::take_bytes(const Bytes& bytes) {
    // Dropping the partial frame keeps bytes from before and after a spell at the wrong speed from
    // being joined into one.
    if (!line_at_wanted_speed()) {
        // At a wrong speed a real printer sees only garbage.
        reader_.reset();
        trace_.transfer("host>printer", bytes,
                        "ignored: line at " + baud_text(line_speed(pty_)) + " baud, not " +
                            std::to_string(opts_.speed));
        log(EventKind::ignored_at_speed, {}, bytes);
        return;
    }

    // Decode everything first so that the trace line of these bytes comes
    // before the printer's answers to them.
    struct Taken {
        HostFrameReader::Item item;
        Bytes payload;
    };
    std::vector<Taken> taken;
    std::string notes;
    // Serves the trace text alone: the first ACK or NAK in these bytes is labelled as the reply's,
    // later ones are not. on_host_answer() does the real matching.
    bool reply_waiting = !in_flight_.empty();
    for (unsigned char b : bytes) {
        auto item = reader_.feed(b);
        if (!item) continue;
        Taken t{std::move(*item), {}};
        std::string note;
        switch (t.item.kind) {
            case HostFrameReader::Kind::frame:
                // An empty payload is the mark of a frame that failed to decode. An overlong frame
                // is not decoded and so ends up empty as well.
                if (!t.item.overflow) t.payload = decode(t.item.raw);
                note = t.item.overflow    ? "bad frame (longer than " +
                                                std::to_string(LINK_BUFFER_SIZE) + " bytes)"
                       : t.payload.empty() ? std::string("bad frame")
                                          : "frame[" + hex_bytes(t.payload) + "]";
                break;
            case HostFrameReader::Kind::ack:
            case HostFrameReader::Kind::nak:
                note = t.item.kind == HostFrameReader::Kind::ack ? "ACK" : "NAK";
                if (reply_waiting) note += " of the reply";
                reply_waiting = false;
                break;
            case HostFrameReader::Kind::dropped:
                // The byte just fed is the one that broke off the frame, so `b` tells which of the
                // two it was.
                note = std::string("frame dropped: ") + (b == KOVRA_ACK ? "ACK" : "NAK") +
                       " inside it";
                break;
        }
        if (!notes.empty()) notes += "  ";
        notes += note;
        taken.push_back(std::move(t));
    }
    trace_.transfer("host>printer", bytes, notes);

    // Items act in the order they arrived. With one reply in flight and nothing queued, an ACK
    // followed by a frame frees the printer and the frame is answered at once; the other way
    // round, the frame is held first.
    for (auto& t : taken) {
        switch (t.item.kind) {
            case HostFrameReader::Kind::frame:
                take_frame(t.item.raw, t.item.overflow, t.payload);
                break;
            case HostFrameReader::Kind::ack: on_host_answer(KOVRA_ACK); break;
            case HostFrameReader::Kind::nak: on_host_answer(KOVRA_NAK); break;
            case HostFrameReader::Kind::dropped:
                log(EventKind::frame_dropped, {}, t.item.raw);
                break;
        }
    }
}

void VirtualPrinter::on_frame(const Bytes& raw, bool overflow, const Bytes& payload) {
    ++frames_seen_;
    const bool good = !overflow && !payload.empty();
    if (good) log(EventKind::frame_received, payload, raw);
    else log(EventKind::bad_frame, {}, raw);

    // chaos_ has the last word on the mode's decision: from here on plan.byte counts, and an empty
    // one means silence.
    const Chaos::Answer plan = chaos_.answer(decide_answer(raw, good));
    const std::string faults = fault_names(plan.faults);
    if (!plan.byte) {
        trace_.note(faults.empty() ? "no answer (silent)" : "no answer (chaos: " + faults + ")");
        log(EventKind::answer_withheld, {}, raw, 0, 0, plan.faults);
        return;
    }
    const unsigned char answer = *plan.byte;
    Bytes bytes = plan.noise;
    Bytes answer_bytes{answer};
    // A doubled ACK with noise goes out as noise, ACK, ACK in one write, but is logged as two
    // events whose raw bytes add up to exactly what was written.
    if (plan.duplicate) answer_bytes.push_back(answer);
    bytes.insert(bytes.end(), answer_bytes.begin(), answer_bytes.end());
    std::string note = answer == KOVRA_ACK ? "ACK" : "NAK";
    if (!faults.empty()) note += " (chaos: " + faults + ")";
    const auto began = Clock::now();
    if (transmit(bytes, note)) {
        if (!plan.noise.empty())
            log(EventKind::noise_sent, {}, plan.noise, 0, 0, plan.faults, 0, began);
        log(EventKind::answer_sent, {}, answer_bytes, answer, 0, plan.faults, 0, began);
    }
    // Depends on the byte chosen, not on whether the write succeeded, and comes after the answer
    // so that the reply follows it on the line.
    if (answer == KOVRA_ACK) queue_reply(payload);
}

// In nak_first mode with nak_count 2, the first two copies of a frame raise refusals_ to 1 and 2
// and get NAK; the third finds 2 < 2 false and gets ACK. A bad frame is refused without touching
// the count.
std::optional<unsigned char> VirtualPrinter::decide_answer(const Bytes& raw, bool good) {
    switch (opts_.answer) {
        case AnswerMode::silent: return std::nullopt;
        case AnswerMode::nak: return KOVRA_NAK;
        case AnswerMode::ack: return good ? KOVRA_ACK : KOVRA_NAK;
        case AnswerMode::nak_first:
            if (!good) return KOVRA_NAK;
            // A retransmission is the same bytes again; anything else is a
            // new frame with a fresh count.
            if (raw != last_refused_) {
                last_refused_ = raw;
                refusals_ = 0;
            }
            if (refusals_ < opts_.nak_count) {
                ++refusals_;
                return KOVRA_NAK;
            }
            // Forgetting the accepted frame makes a later identical one a new command, refused
            // nak_count times again.
            last_refused_.clear();
            refusals_ = 0;
            return KOVRA_ACK;
    }
    return std::nullopt;
}

void VirtualPrinter::queue_reply(const Bytes& request_payload) {
    // Probe payloads are acknowledged like others but get no reply.
    if (opts_.reply == ReplyMode::none || is_probe_payload(request_payload)) return;
    const Bytes& payload = opts_.reply == ReplyMode::echo ? request_payload : opts_.reply_payload;
    PendingReply r;
    r.payload = payload;
    r.compress = opts_.compress;
    // Chaos may turn on repeat pairs only where the options have not; the fault flag then marks
    // the reply for all its transmissions.
    if (!r.compress && chaos_.repeat_pairs()) {
        r.compress = true;
        r.faults = r.faults | Fault::repeat;
    }
    auto frame = build_reply_frame(payload, r.compress);
    // A payload that cannot be framed is dropped before it takes a number, so the reply numbers
    // have no gap for it.
    if (!frame) {
        trace_.note("a reply of " + std::to_string(payload.size()) +
                    " bytes does not fit a frame; not sent");
        return;
    }
    // Only a payload with runs gets repeat pairs; the others go out plain.
    if (has(r.faults, Fault::repeat) && *frame == encode_plain(payload))
        r.faults &= ~static_cast<Faults>(Fault::repeat);
    r.frame = std::move(*frame);
    // Incremented first, so numbers start at 1 and 0 in an event means no reply.
    r.id = ++replies_made_;
    queued_.push_back(std::move(r));
}

void VirtualPrinter::send_next_reply() {
    // One exchange at a time (back-to-back halves count as one), and never
    // into a broken frame still open at the host.
    if (!in_flight_.empty() || queued_.empty() || !host_view_.idle()) return;
    PendingReply r = std::move(queued_.front());
    queued_.pop_front();
    std::vector<PendingReply> batch;
    // Split on the first transmission only, so a reply sent again keeps its shape and a half is
    // not halved further. A cut at 4 turns 10 bytes into payloads of 4 and 6.
    if (const auto at = r.transmissions == 0 ? chaos_.split(r.payload.size()) : std::nullopt) {
        const auto cut = r.payload.begin() + static_cast<std::ptrdiff_t>(*at);
        PendingReply first = r, second = r;
        first.payload.assign(r.payload.begin(), cut);
        second.payload.assign(cut, r.payload.end());
        auto first_frame = build_reply_frame(first.payload, r.compress);
        auto second_frame = build_reply_frame(second.payload, r.compress);
        // Both halves must fit a frame; otherwise the batch stays empty and the reply goes out
        // whole.
        if (first_frame && second_frame) {
            first.frame = std::move(*first_frame);
            second.frame = std::move(*second_frame);
            first.faults = second.faults = r.faults | Fault::back_to_back;
            // The first half keeps the reply's number and the second takes a fresh one, so their
            // events can be told apart.
            second.id = ++replies_made_;
            batch.push_back(std::move(first));
            batch.push_back(std::move(second));
        }
    }
    if (batch.empty()) batch.push_back(std::move(r));
    transmit_replies(std::move(batch));
}

void VirtualPrinter::transmit_replies(std::vector<PendingReply> batch) {
    struct Piece {
        Bytes sent;
        Faults faults;
    };
    const Bytes noise = chaos_.reply_noise();
    // Noise and all frames of the batch form one buffer and one transmit() call, so nothing else
    // gets between back-to-back halves.
    Bytes wire = noise;
    std::vector<Piece> pieces;
    std::string note;
    for (size_t i = 0; i < batch.size(); ++i) {
        PendingReply& r = batch[i];
        ++r.transmissions;
        // A local copy collects the faults of this transmission; r.faults keeps just the lasting
        // ones for the next attempt.
        Faults faults = r.faults;
        // A cut frame stays open at the host until our next answer byte: only
        // the last frame of a write may be cut.
        Bytes sent = chaos_.corrupt(r.frame, i + 1 == batch.size(), faults);
        if (!note.empty()) note += "  ";
        note += "reply[" + hex_bytes(r.payload) + "] " + std::to_string(r.transmissions) + "/" +
                std::to_string(opts_.reply_transmissions);
        wire.insert(wire.end(), sent.begin(), sent.end());
        pieces.push_back({std::move(sent), faults});
    }
    // A pause falls inside the first frame.
    const auto pause = chaos_.pause(noise.size(), noise.size() + pieces.front().sent.size());
    // The pause range is in offsets of the whole write: with 3 bytes of noise and a first frame of
    // 12, it runs from 3 to 15.
    if (pause) pieces.front().faults = pieces.front().faults | Fault::pause;
    Faults all = noise.empty() ? 0 : static_cast<Faults>(Fault::noise);
    for (const auto& p : pieces) all |= p.faults;
    if (all) note += " (chaos: " + fault_names(all) + ")";

    const auto began = Clock::now();
    const bool written = transmit(wire, note, pause);
    if (written && !noise.empty())
        log(EventKind::noise_sent, {}, noise, 0, 0, static_cast<Faults>(Fault::noise), 0, began);
    // Taken after the write, so a pause or a slow line does not eat into the host's time to
    // answer.
    const auto deadline = Clock::now() + opts_.reply_timeout;
    for (size_t i = 0; i < batch.size(); ++i) {
        PendingReply& r = batch[i];
        if (written)
            log(EventKind::reply_sent, r.payload, pieces[i].sent, 0, r.transmissions,
                pieces[i].faults, r.id, began);
        if (has(pieces[i].faults, Fault::truncate)) {
            // The host never completes this frame, so it cannot answer it.
            trace_.note("reply cut short; given up");
            log(EventKind::reply_given_up, r.payload, {}, 0, r.transmissions, pieces[i].faults, r.id);
            continue;
        }
        // A reply goes in flight even if its write was given up; it then ends by the host's answer
        // or the time-out, without a reply_sent event.
        r.deadline = deadline;
        in_flight_.push_back(std::move(r));
    }
}

void VirtualPrinter::on_host_answer(unsigned char answer) {
    if (in_flight_.empty()) {
        log(answer == KOVRA_ACK ? EventKind::host_ack : EventKind::host_nak);
        return;
    }
    // The host answers in order, so this byte belongs to the oldest reply in flight.
    PendingReply r = std::move(in_flight_.front());
    in_flight_.pop_front();
    if (answer == KOVRA_ACK) {
        log(EventKind::reply_acked, r.payload, {}, 0, r.transmissions, 0, r.id);
        return;
    }
    log(EventKind::reply_naked, r.payload, {}, 0, r.transmissions, 0, r.id);
    // With reply_transmissions 3, a NAK after the first or second transmission sends the reply
    // again and one after the third gives it up. If the other half of a split is still unanswered,
    // send_next_reply() does nothing yet and the reply waits in the queue.
    if (r.transmissions < opts_.reply_transmissions) {
        // Sent again before anything else that waits.
        queued_.push_front(std::move(r));
        send_next_reply();
        return;
    }
    trace_.note("reply given up after " + std::to_string(r.transmissions) + " NAKs");
    log(EventKind::reply_given_up, r.payload, {}, 0, r.transmissions, 0, r.id);
}

void VirtualPrinter::on_reply_timeout() {
    const auto now = Clock::now();
    // Unlike a NAK, silence does not lead to another transmission. Both halves of a split share a
    // deadline, so one call can drop both.
    while (!in_flight_.empty() && now >= in_flight_.front().deadline) {
        const PendingReply& r = in_flight_.front();
        trace_.note("no answer to the reply within " + std::to_string(opts_.reply_timeout.count()) +
                    " ms; given up");
        log(EventKind::reply_given_up, r.payload, {}, 0, r.transmissions, 0, r.id);
        // Popped last, because `r` refers to this element.
        in_flight_.pop_front();
    }
}

bool VirtualPrinter::transmit(const Bytes& bytes, const std::string& note,
                              std::optional<Chaos::Pause> pause) {
    trace_.transfer("printer>host", bytes, note);
    // One limit covers the whole write, however many pieces it takes; a planned pause is added so
    // that it does not count as the host's delay.
    const auto deadline = Clock::now() + kWriteLimit + (pause ? pause->length : Clock::duration{});
    size_t done = 0;
    while (done < bytes.size()) {
        // Stops the first stretch at the pause. For 15 bytes with a pause at 5 the loop writes 0
        // to 5, waits, then writes 5 to 15; `done` is then no longer below pause->at, so the pause
        // happens once.
        const size_t end = pause && done < pause->at ? pause->at : bytes.size();
        const ssize_t n = ::write(pty_.master.get(), bytes.data() + done, end - done);
        if (n > 0) {
            // Fed with the bytes the line accepted, not those intended, so that host_view_ stays
            // right when a write is cut short.
            for (ssize_t i = 0; i < n; ++i) (void)host_view_.feed(bytes[done + static_cast<size_t>(i)]);
            done += static_cast<size_t>(n);
            if (pause && done == pause->at) {
                // The line goes quiet in the middle of the frame; a stop
                // request still ends the wait at once.
                pollfd stop{stop_fd_.get(), POLLIN, 0};
                // Polling the stop descriptor alone serves as a sleep that can be interrupted: 0
                // means the pause ran its length, above 0 that a stop came.
                if (::poll(&stop, 1, static_cast<int>(pause->length.count())) > 0) break;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // The host is not reading and the line is full.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd fds[2] = {{pty_.master.get(), POLLOUT, 0}, {stop_fd_.get(), POLLIN, 0}};
            // A time-out returns 0 and loops: the write gets one more try before the check above
            // finds no time left.
            if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
            if (fds[1].revents & POLLIN) break;
            continue;
        }
        break;
    }
    // An empty buffer counts as written, since the loop has nothing to do.
    if (done == bytes.size()) return true;
    trace_.note("write gave up after " + std::to_string(done) + " of " +
                std::to_string(bytes.size()) + " bytes");
    log(EventKind::write_failed, {}, bytes);
    return false;
}

}  // namespace kovra::vp
