// SPDX-License-Identifier: MIT
#include "timeline_model.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <span>

#include "kovra.h"
#include "wire/frame_receiver.h"

namespace kovra::timeline {
namespace {

using trace_file::TraceLine;
using Event = FrameReceiver::Event;

// Rebuilds the conversation between host and printer from trace lines, separately for each
// process. TimelineBuilder passes a line to the Process of its pid, which drops it if it is
// outside the window, places it on a clock that does not run backwards and feeds its bytes to one
// receiver per direction. Frames and answers become marks, and they also drive the state of the
// open send and of the replies awaiting an answer, which decides links, outcomes and who was
// silent. Lines must arrive in trace order, and finish comes last.
constexpr int kTransmissions = 3;
constexpr long long kDayMs = 86'400'000;
// A stamp that goes back this far starts a new run of the clock (a printer
// started again, traces of the older format appended to one file).
constexpr long long kClockRestartMs = 1000;

// Succeeds only if the whole text is a number, so an empty text or trailing characters fail. A
// leading minus is accepted, which callers must rule out where it matters.
bool read_int(std::string_view s, long long& out) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(long long y, long long m, long long d) {
    // Counts years from March, so January and February belong to the year before and the leap day
    // comes last.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The inverse of civil_from_days in the page writer. For 1970-01-01, y is 1969, era 4, yoe
    // 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// "HH:MM", "HH:MM:SS", "HH:MM:SS.mmm": ms since midnight.
std::optional<long long> parse_time_of_day(std::string_view s) {
    long long h = 0, m = 0, sec = 0, ms = 0;
    // The fields have fixed widths and places, so "9:30" is refused and must be written "09:30".
    if (s.size() < 5 || s[2] != ':' || !read_int(s.substr(0, 2), h) || !read_int(s.substr(3, 2), m))
        return std::nullopt;
    s.remove_prefix(5);
    if (!s.empty()) {
        if (s.size() < 3 || s[0] != ':' || !read_int(s.substr(1, 2), sec)) return std::nullopt;
        s.remove_prefix(3);
        if (!s.empty()) {
            // The size includes the dot, so one to three digits are allowed.
            if (s.size() < 2 || s.size() > 4 || s[0] != '.' || !read_int(s.substr(1), ms)) return std::nullopt;
            // Fills the fraction up to three digits: ".5" becomes 500 and ".05" becomes 50.
            for (size_t i = s.size(); i < 4; ++i) ms *= 10;
        }
    }
    // Second 60 is let through for a leap second.
    if (h > 23 || m > 59 || sec > 60) return std::nullopt;
    return ((h * 60 + m) * 60 + sec) * 1000 + ms;
}

// "YYYY-MM-DDTHH:MM[:SS[.mmm]]": local ms since 1970.
std::optional<long long> parse_local_date_time(std::string_view s) {
    long long y = 0, mo = 0, d = 0;
    if (s.size() < 16 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || !read_int(s.substr(0, 4), y) ||
        !read_int(s.substr(5, 2), mo) || !read_int(s.substr(8, 2), d) || mo < 1 || mo > 12 || d < 1 ||
        d > 31)
        return std::nullopt;
    const auto tod = parse_time_of_day(s.substr(11));
    if (!tod) return std::nullopt;
    // No offset is involved, so the result is comparable only with other local times:
    // 1970-01-02T00:01 gives 86400000 + 60000 = 86460000.
    return days_from_civil(y, mo, d) * kDayMs + *tod;
}

std::string as_string(std::span<const unsigned char> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The whole frame has to match, in length and in each byte.
bool is_probe(std::span<const unsigned char> frame) {
    static constexpr std::array<unsigned char, 6> kProbe{0x02, 0x2A, 0x34, 0x36, 0x03, 0x99};
    return std::ranges::equal(frame, kProbe);
}

MarkKind note_kind(std::string_view text) {
    struct Prefix {
        std::string_view text;
        MarkKind kind;
    };
    // The library's events and virtual_printer's notes.
    static constexpr Prefix kPrefixes[] = {
        {"port opened", MarkKind::setup},        {"probing ", MarkKind::setup},
        {"teardown", MarkKind::teardown},        {"line hung up", MarkKind::hang_up},
        {"the host closed the line", MarkKind::hang_up},
        {"answer timed out", MarkKind::timeout}, {"reply delivered", MarkKind::delivered},
        {"reply held back", MarkKind::held_back}, {"write failed", MarkKind::write_failed},
        {"write gave up", MarkKind::write_failed},
    };
    // The first matching prefix decides, so a prefix that begins with a shorter one would have to
    // stand before it. Text that matches none stays a plain note.
    for (const auto& p : kPrefixes)
        if (text.starts_with(p.text)) return p.kind;
    return MarkKind::note;
}

}  // namespace

const char* send_end_name(SendEnd end) {
    switch (end) {
        case SendEnd::open: return "open";
        case SendEnd::acked: return "ACK";
        case SendEnd::three_naks: return "3 NAKs";
        case SendEnd::silence: return "silence";
        case SendEnd::hang_up: return "hang-up";
        case SendEnd::teardown: return "teardown";
        case SendEnd::write_failed: return "write failed";
        case SendEnd::nak_dropped: return "NAK, not sent again";
    }
    return "?";
}

// Counters are summed, but the longest gap is a maximum: its time and kind move along with its
// length, and on a tie the one already held stays.
void Summary::add(const Summary& o) {
    exchanges += o.exchanges;
    failed_sends += o.failed_sends;
    naks += o.naks;
    acks += o.acks;
    frames_host += o.frames_host;
    frames_printer += o.frames_printer;
    bad_frames_printer += o.bad_frames_printer;
    retransmissions += o.retransmissions;
    replies_delivered += o.replies_delivered;
    replies_held_back += o.replies_held_back;
    noise += o.noise;
    open_sends += o.open_sends;
    for (size_t i = 0; i < ends.size(); ++i) ends[i] += o.ends[i];
    if (o.longest_gap > longest_gap) {
        longest_gap = o.longest_gap;
        longest_gap_at = o.longest_gap_at;
        longest_gap_kind = o.longest_gap_kind;
    }
}

std::optional<WallClock> parse_wall_clock(std::string_view text) {
    // 2026-12-17T11:14:51.123+01:00
    if (text.size() != 29 || (text[23] != '+' && text[23] != '-') || text[26] != ':') return std::nullopt;
    // The first 23 characters are the local date and time down to the millisecond, and the
    // remaining six are the offset.
    const auto local = parse_local_date_time(text.substr(0, 23));
    long long oh = 0, om = 0;
    if (!local || !read_int(text.substr(24, 2), oh) || !read_int(text.substr(27, 2), om))
        return std::nullopt;
    const int offset = static_cast<int>(oh * 60 + om);
    // The sign applies to hours and minutes together: -05:30 gives -330. The local time is kept as
    // written and is not shifted to UTC.
    return WallClock{*local, text[23] == '-' ? -offset : offset};
}

std::optional<TimePoint> parse_time_point(std::string_view text) {
    // The order of the attempts does not create doubt, because the formats exclude each other:
    // "2176.5" has neither the dashes of a date nor a colon as its third character.
    if (const auto local = parse_local_date_time(text)) return TimePoint{TimePoint::Clock::wall, *local};
    if (const auto tod = parse_time_of_day(text)) return TimePoint{TimePoint::Clock::time_of_day, *tod};
    // Seconds on the trace's own clock: "2176", "2176.5", "2176.877".
    const size_t dot = text.find('.');
    long long seconds = 0, fraction = 0;
    if (!read_int(text.substr(0, dot), seconds) || seconds < 0 || text.starts_with('+')) return std::nullopt;
    if (dot != std::string_view::npos) {
        const auto digits = text.substr(dot + 1);
        // read_int would accept the minus in "12.-5", so a sign is refused separately.
        if (digits.empty() || digits.size() > 3 || !read_int(digits, fraction) || digits[0] == '-' ||
            digits[0] == '+')
            return std::nullopt;
        // Scales the fraction to milliseconds: "2176.5" gives 5, then 500, and so 2176500.
        for (size_t i = digits.size(); i < 3; ++i) fraction *= 10;
    }
    return TimePoint{TimePoint::Clock::stamp, seconds * 1000 + fraction};
}

// An equal string gets the index it had before: adding "a", "b", "a" returns 0, 1, 0. The list
// grows only together with the index, so the size before insertion is the new string's position.
int StringTable::add(const std::string& s) {
    const auto [it, added] = index_.try_emplace(s, static_cast<int>(strings_.size()));
    if (added) strings_.push_back(s);
    return it->second;
}

// ---- One process ------------------------------------------------------------

class TimelineBuilder::Process {
public:
    Process(Strings& strings, long pid) : strings_(strings) { out_.pid = pid; }

    void take(int number, const TraceLine& line, const Window& window) {
        // The first readable wall clock is taken before the window is tested, so a line outside
        // the window can still help to place later ones on the calendar.
        if (!line.wall.empty() && !wall_minus_stamp_) {
            if (const auto wall = parse_wall_clock(line.wall)) {
                wall_minus_stamp_ = wall->local_ms - line.ms;
                offset_minutes_ = wall->offset_minutes;
            }
        }
        // A dropped line leaves the clock, the receivers and the send state untouched.
        if (!inside(line.ms, window)) return;
        if (!started_) {
            started_ = true;
            out_.stamp0 = line.ms;
            out_.first_line = number;
            last_stamp_ = line.ms;
        }
        // When the clock restarts, the lost distance goes into shift_, so time goes on from the
        // last line. With last stamp 50000 and new stamp 2000, shift_ grows by 48000 and both
        // lines fall on the same moment.
        if (line.ms + kClockRestartMs < last_stamp_) shift_ += last_stamp_ - line.ms;
        last_stamp_ = line.ms;
        // Smaller steps back, up to a second, are held at the time already reached.
        const long long t = std::max(now_, line.ms - out_.stamp0 + shift_);
        // The gap is judged by the state before this line takes effect, since that tells who was
        // awaited during the silence.
        if (t - now_ >= kGapMs) add_gap(now_, t);
        now_ = t;
        number_ = number;
        out_.last_line = number;
        meaning_ = -1;
        // An explanation in parentheses belongs to the whole line, so add puts it on the marks the
        // line produces.
        if (line.text.find('(') != std::string_view::npos && line.kind != TraceLine::Kind::note)
            meaning_ = strings_.texts.add(std::string(line.text));
        switch (line.kind) {
            case TraceLine::Kind::host: host_bytes(line.bytes); break;
            case TraceLine::Kind::printer: printer_bytes(line.bytes); break;
            case TraceLine::Kind::note: note(line.text); break;
        }
    }

    bool started() const { return started_; }

    ProcessTimeline finish() {
        // A printer frame still being collected will get no end, so it is shown as cut short.
        if (!printer_.rx.idle()) broken_printer_frame();
        // A send without an outcome counts as open, not as failed.
        if (send_ >= 0) ++out_.summary.open_sends;
        // The stored difference between wall clock and stamp plus the first stamp gives the local
        // time of moment 0.
        if (wall_minus_stamp_)
            out_.wall0 = WallClock{*wall_minus_stamp_ + out_.stamp0, offset_minutes_};
        out_.end = now_;
        // The timeline is moved out, so the object is spent after this call.
        return std::move(out_);
    }

private:
    // Where a frame began: its time, how many host items had come by then,
    // and the trace line it came in.
    struct Opening {
        long long t = 0;
        long host_items = 0;
        long line = 0;
    };

    bool inside(long long stamp, const Window& window) const {
        // Gives the line's position and the bound on the bound's own clock, in that order, so that
        // they can be compared directly.
        auto position = [&](const TimePoint& p) -> std::optional<std::pair<long long, long long>> {
            if (p.clock == TimePoint::Clock::stamp) return std::pair{stamp, p.ms};
            // With a wall clock bound, lines before the first wall clock are therefore left out.
            if (!wall_minus_stamp_) return std::nullopt;  // no wall clock yet: cannot be placed
            const long long local = *wall_minus_stamp_ + stamp;
            if (p.clock == TimePoint::Clock::wall) return std::pair{local, p.ms};
            const long long day = (*wall_minus_stamp_ + out_.stamp0) / kDayMs * kDayMs;
            return std::pair{local, day + p.ms};
        };
        if (window.from) {
            // Both bounds are inclusive: a line exactly at --from or --to stays.
            const auto at = position(*window.from);
            if (!at || at->first < at->second) return false;
        }
        if (window.to) {
            const auto at = position(*window.to);
            if (!at || at->first > at->second) return false;
        }
        return true;
    }

    // Returns an index and not a reference, because a later add can move the marks in memory. With
    // t0 given, the duration runs from the frame's first byte to now.
    int add(Lane lane, MarkKind kind, long long t0 = -1) {
        Mark m;
        m.t = now_;
        m.dur = t0 >= 0 ? now_ - t0 : 0;
        m.lane = lane;
        m.kind = kind;
        m.line = number_;
        m.text = meaning_;
        out_.marks.push_back(m);
        return static_cast<int>(out_.marks.size()) - 1;
    }
    // The reference holds only until the next add.
    Mark& mark(int i) { return out_.marks[static_cast<size_t>(i)]; }

    void add_gap(long long from, long long to) {
        // An unanswered send takes precedence over replies waiting for the host; with neither,
        // nobody was due to speak.
        const GapKind kind = awaiting_ ? GapKind::printer_silent
                             : !replies_waiting_.empty() ? GapKind::host_silent
                                                         : GapKind::idle;
        out_.gaps.push_back({from, to, kind});
        Summary& s = out_.summary;
        if (to - from > s.longest_gap) {
            s.longest_gap = to - from;
            s.longest_gap_at = from;
            s.longest_gap_kind = kind;
        }
    }

    // ---- sends

    void close_send(SendEnd end) {
        // Without an open send nothing happens, so callers need not check first.
        if (send_ < 0) return;
        Send& s = out_.sends[static_cast<size_t>(send_)];
        s.end = end;
        s.end_t = now_;
        if (failed(end)) {
            ++out_.summary.failed_sends;
            // The ends are counted by cause for failures alone, which the summary's list of
            // reasons relies on.
            ++out_.summary.ends[static_cast<size_t>(end)];
        }
        send_ = -1;
        awaiting_ = false;
        last_nak_ = false;
    }

    void host_frame(std::span<const unsigned char> raw, bool good, const Opening& opening) {
        ++out_.summary.frames_host;
        last_host_frame_ = true;
        // A frame counts as a retransmission only if the open send was refused and the bytes are
        // identical. The same bytes after an ACK, or with no answer in between, start a new send.
        if (send_ >= 0 && !awaiting_ && last_nak_ && std::ranges::equal(raw, send_raw_)) {
            Send& s = out_.sends[static_cast<size_t>(send_)];
            if (s.transmissions < kTransmissions) {
                const int m = add(Lane::host, MarkKind::retransmission, opening.t);
                mark(m).payload = mark(s.mark).payload;
                // Points to the first transmission, while an answer is linked to the latest one.
                mark(m).link = s.mark;
                ++s.transmissions;
                ++out_.summary.retransmissions;
                latest_transmission_ = m;
                awaiting_ = true;
                last_nak_ = false;
                return;
            }
        }
        // A new frame ends the send before it: still awaited means the printer kept silent,
        // otherwise its NAK was not followed by the same frame again.
        if (send_ >= 0) close_send(awaiting_ ? SendEnd::silence : SendEnd::nak_dropped);
        const int m = add(Lane::host, good ? MarkKind::frame : MarkKind::bad_frame, opening.t);
        if (!good) mark(m).bytes = strings_.bytes.add(as_string(raw));
        // payload_ was filled by the decode that supplied good, so no other decode may come
        // between the two.
        if (good) mark(m).payload = strings_.bytes.add(as_string(payload_));
        if (is_probe(raw)) mark(m).text = strings_.texts.add("probe");
        out_.sends.push_back({m, now_, 1, SendEnd::open, -1});
        ++out_.summary.exchanges;
        send_ = static_cast<int>(out_.sends.size()) - 1;
        // A copy, because raw only views a buffer that later bytes will overwrite.
        send_raw_.assign(raw.begin(), raw.end());
        latest_transmission_ = m;
        awaiting_ = true;
        last_nak_ = false;
    }

    void printer_answer(bool ack) {
        const int m = add(Lane::printer, ack ? MarkKind::ack : MarkKind::nak);
        if (ack) ++out_.summary.acks;
        else ++out_.summary.naks;
        // The answer is already counted and drawn by now; it just has no send to change.
        if (send_ < 0 || !awaiting_) return;  // nothing waits for it (a duplicate, say)
        Send& s = out_.sends[static_cast<size_t>(send_)];
        mark(m).link = latest_transmission_;
        // Keeps the slowest answer over all transmissions: 40 ms for the first and 90 ms for the
        // second give 90. The starting value -1 means no answer came.
        s.answer_ms = std::max(s.answer_ms, now_ - mark(latest_transmission_).t);
        awaiting_ = false;
        if (ack) close_send(SendEnd::acked);
        else if (s.transmissions >= kTransmissions) close_send(SendEnd::three_naks);
        else last_nak_ = true;
    }

    // ---- replies

    void printer_frame(std::span<const unsigned char> raw, bool overlong, const Opening& opening) {
        ++out_.summary.frames_printer;
        const bool good = !overlong && decode(raw);
        if (!good) ++out_.summary.bad_frames_printer;
        // After the host's NAK the next printer frame counts as the same reply sent again,
        // whatever its bytes are.
        const bool again = nak_reply_ >= 0;
        const int m = add(Lane::printer,
                          !good ? MarkKind::bad_frame : again ? MarkKind::retransmission : MarkKind::frame,
                          opening.t);
        if (!good) mark(m).bytes = strings_.bytes.add(as_string(raw));
        if (good) mark(m).payload = strings_.bytes.add(as_string(payload_));
        if (again) mark(m).link = nak_reply_;
        nak_reply_ = -1;
        // Damaged frames wait as well, because the host answers them too, usually with a NAK.
        replies_waiting_.push_back(m);
    }

    // A frame of the printer cut short: by an answer after the host wrote
    // something (a reply given up in the middle), or by the end of its line.
    void broken_printer_frame() {
        ++out_.summary.frames_printer;
        ++out_.summary.bad_frames_printer;
        // This frame does not join replies_waiting_, so a later host answer is not matched to it.
        const int m = add(Lane::printer, MarkKind::bad_frame, printer_.opening.t);
        mark(m).bytes = strings_.bytes.add(as_string(printer_.raw));
        mark(m).text = strings_.texts.add("cut short");
        // A fresh receiver is outside any frame, so the next byte is not taken as part of the one
        // cut short.
        printer_.rx = FrameReceiver();
    }

    void host_answer(bool ack) {
        const int m = add(Lane::host, ack ? MarkKind::ack : MarkKind::nak);
        if (replies_waiting_.empty()) return;
        // Answers go to the oldest waiting reply first.
        const int reply = replies_waiting_.front();
        replies_waiting_.pop_front();
        mark(m).link = reply;
        // Remembered for the "reply delivered" note that may follow and is then shown on this
        // reply.
        if (ack) last_acked_reply_ = reply;
        else nak_reply_ = reply;
    }

    bool decode(std::span<const unsigned char> raw) {
        // The size is checked before the copy, which would otherwise run past the buffer.
        if (raw.size() > LINK_BUFFER_SIZE) return false;
        std::array<unsigned char, LINK_BUFFER_SIZE> buf;
        // Decoding gets a copy, since unformat_command takes a writable buffer and the raw bytes
        // are still needed for comparison and display.
        std::ranges::copy(raw, buf.begin());
        const int n = unformat_command(buf.data(), static_cast<int>(raw.size()));
        // On failure payload_ keeps its old content, so it may be used only after a true result.
        if (n <= 0) return false;
        payload_.assign(buf.begin(), buf.begin() + std::min(n, static_cast<int>(LINK_BUFFER_SIZE)));
        return true;
    }

    void noise(Lane lane, const trace_file::Bytes& bytes) {
        // An empty run makes no mark, so flush_stray can be called freely.
        if (bytes.empty()) return;
        ++out_.summary.noise;
        const int m = add(lane, MarkKind::noise);
        mark(m).bytes = strings_.bytes.add(as_string(bytes));
    }

    // ---- bytes

    // One direction of the line: the receiver's state machine, and the
    // frame it is collecting as it came.
    struct Side {
        FrameReceiver rx;
        trace_file::Bytes raw;
        Opening opening;
        trace_file::Bytes stray;  // bytes outside a frame, not yet shown
    };

    // Feeds one byte; a byte outside a frame is kept in `stray`.
    Event feed(Side& side, unsigned char b) {
        // The state before and after the byte tells whether it opened a frame, belonged to one or
        // lay outside.
        const bool was_idle = side.rx.idle();
        const Event e = side.rx.feed(b);
        if (was_idle && !side.rx.idle()) {
            side.opening = {now_, host_items_, number_};
            side.raw.clear();
        }
        // Collects from the opening byte to the one that ends the frame, including an answer byte
        // that breaks it off.
        if (!was_idle || !side.rx.idle()) side.raw.push_back(b);
        // An ACK or NAK outside a frame raises an event and is therefore not stray.
        if (e == Event::None && was_idle && side.rx.idle()) side.stray.push_back(b);
        return e;
    }

    void flush_stray(Side& side, Lane lane) {
        noise(lane, side.stray);
        side.stray.clear();
    }

    void host_bytes(const trace_file::Bytes& bytes) {
        // Reset per host line, so that a later "write failed" note is tied to a frame only if the
        // last host line held one.
        last_host_frame_ = false;
        for (unsigned char b : bytes) {
            const Event e = feed(host_, b);
            if (e == Event::None) continue;
            // Bytes that came before the event are shown first, so the marks keep the order of the
            // line.
            flush_stray(host_, Lane::host);
            ++host_items_;
            switch (e) {
                case Event::Ack: host_answer(true); break;
                case Event::Nak: host_answer(false); break;
                case Event::Frame: {
                    const auto raw = host_.rx.frame();
                    host_frame(raw, decode(raw), host_.opening);
                    break;
                }
                case Event::Overlong: host_frame(host_.raw, false, host_.opening); break;
                case Event::AckInFrame:
                case Event::NakInFrame: {
                    // The host's own frame cut short by its answer.
                    ++out_.summary.frames_host;
                    const int m = add(Lane::host, MarkKind::bad_frame, host_.opening.t);
                    // The last collected byte is the answer that cut the frame off; it gets its
                    // own mark below.
                    mark(m).bytes = strings_.bytes.add(as_string({host_.raw.data(), host_.raw.size() - 1}));
                    mark(m).text = strings_.texts.add("cut short");
                    host_answer(e == Event::AckInFrame);
                    break;
                }
                case Event::None: break;
            }
        }
        flush_stray(host_, Lane::host);
    }

    void printer_bytes(const trace_file::Bytes& bytes) {
        for (unsigned char b : bytes) {
            const Event e = feed(printer_, b);
            switch (e) {
                case Event::None: break;
                case Event::Ack:
                case Event::Nak:
                    flush_stray(printer_, Lane::printer);
                    printer_answer(e == Event::Ack);
                    break;
                case Event::Frame:
                    flush_stray(printer_, Lane::printer);
                    printer_frame(printer_.rx.frame(), false, printer_.opening);
                    break;
                case Event::Overlong:
                    flush_stray(printer_, Lane::printer);
                    printer_frame(printer_.raw, true, printer_.opening);
                    break;
                case Event::AckInFrame:
                case Event::NakInFrame: {
                    // Leaves out the answer byte at the end. It has to be a copy, because raw is
                    // replaced from it below.
                    const trace_file::Bytes cut(printer_.raw.begin(), printer_.raw.end() - 1);
                    // Noise with an STX comes in one line with the answer
                    // behind it (one write of the printer's); a frame the
                    // printer cut short came in an earlier line, or host
                    // items came after it.
                    if (printer_.opening.host_items != host_items_ || printer_.opening.line != number_) {
                        flush_stray(printer_, Lane::printer);
                        printer_.raw = cut;
                        broken_printer_frame();
                    } else {
                        // Stray bytes with an STX among them, right before the answer.
                        printer_.stray.insert(printer_.stray.end(), cut.begin(), cut.end());
                        flush_stray(printer_, Lane::printer);
                    }
                    // In both cases the byte still counts as the printer's answer to the open
                    // send.
                    printer_answer(e == Event::AckInFrame);
                    break;
                }
            }
        }
        flush_stray(printer_, Lane::printer);
    }

    void note(std::string_view text) {
        // Each transmission shows as its frame already.
        if (text.starts_with("transmission ")) return;
        const MarkKind kind = note_kind(text);
        // A day holds a delivery per exchange: shown on the reply itself.
        if (kind == MarkKind::delivered && last_acked_reply_ >= 0) {
            ++out_.summary.replies_delivered;
            mark(last_acked_reply_).delivered = true;
            // Used up, so that a second delivery note does not mark the same reply again.
            last_acked_reply_ = -1;
            return;
        }
        const int m = add(Lane::line, kind);
        mark(m).text = strings_.texts.add(std::string(text));
        switch (kind) {
            case MarkKind::setup:
                // A new line: what was open on the old one is cut off.
                if (!printer_.rx.idle()) broken_printer_frame();
                // close_send is bypassed on purpose of the count: the send keeps its open end and
                // is not added to the failures.
                if (send_ >= 0) {
                    ++out_.summary.open_sends;
                    send_ = -1;
                }
                awaiting_ = last_nak_ = false;
                // A new Side drops a half-collected host frame and its stray bytes, so they cannot
                // run into the new line's traffic.
                host_ = Side();
                replies_waiting_.clear();
                nak_reply_ = -1;
                break;
            case MarkKind::teardown: close_send(SendEnd::teardown); break;
            case MarkKind::hang_up: close_send(SendEnd::hang_up); break;
            case MarkKind::timeout:
                // A time-out while no send awaits an answer stays a mark of its own and closes
                // nothing.
                if (send_ >= 0 && awaiting_) {
                    mark(m).link = latest_transmission_;
                    close_send(SendEnd::silence);
                }
                break;
            case MarkKind::write_failed:
                if (send_ >= 0 && last_host_frame_) close_send(SendEnd::write_failed);
                break;
            case MarkKind::delivered:
                ++out_.summary.replies_delivered;
                // Reached only when no acknowledged reply is remembered, so the link stays -1.
                mark(m).link = last_acked_reply_;
                break;
            case MarkKind::held_back:
                ++out_.summary.replies_held_back;
                // The reply stays in the queue, since the host has yet to answer it.
                if (!replies_waiting_.empty()) mark(m).link = replies_waiting_.front();
                break;
            default: break;
        }
    }

    Strings& strings_;
    ProcessTimeline out_;
    std::optional<long long> wall_minus_stamp_;
    int offset_minutes_ = 0;
    bool started_ = false;
    // last_stamp_ is the raw stamp of the last accepted line, shift_ the sum of all restarts, and
    // now_ the resulting time since the process's first line.
    long long last_stamp_ = 0, shift_ = 0, now_ = 0;
    int number_ = 0;
    int meaning_ = -1;

    Side host_, printer_;
    trace_file::Bytes payload_;
    long host_items_ = 0;  // frames and answers of the host so far
    bool last_host_frame_ = false;

    int send_ = -1;  // the open send
    // True from a transmission until its answer. While a send is open, either this or last_nak_ is
    // true.
    bool awaiting_ = false;
    bool last_nak_ = false;
    // The mark an answer or time-out is linked to: the first frame of the send or its newest
    // retransmission.
    int latest_transmission_ = -1;
    trace_file::Bytes send_raw_;

    std::deque<int> replies_waiting_;  // printer frames the host has still to answer
    int last_acked_reply_ = -1;
    int nak_reply_ = -1;  // a reply the host refused: the printer's next frame sends it again
};

TimelineBuilder::TimelineBuilder(Strings& strings, Window window)
    : strings_(strings), window_(window) {}
// Defined here because destroying the owned Process objects needs their full type, which only this
// file has.
TimelineBuilder::~TimelineBuilder() = default;

void TimelineBuilder::take(int number, const TraceLine& line) {
    // A pid seen for the first time gets an empty slot, which the next line fills.
    auto& p = processes_[line.pid];
    if (!p) p = std::make_unique<Process>(strings_, line.pid);
    p->take(number, line, window_);
}

std::vector<ProcessTimeline> TimelineBuilder::finish() {
    std::vector<ProcessTimeline> out;
    for (auto& [pid, p] : processes_)
        if (p->started()) out.push_back(p->finish());
    // The finished objects have given up their timelines, so they are dropped and the builder is
    // empty again.
    processes_.clear();
    return out;
}

}  // namespace kovra::timeline
