#include "recording.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>

#include "wire/frame_receiver.h"
#include "reply_frames.h"
#include "trace.h"

namespace kovra::vp {
namespace {

using kovra::FrameReceiver;

struct TraceLine {
    enum class Kind { host, printer, note } kind;
    long long ms = 0;
    long pid = 0;  // 0: a line of the older format, which names no process
    Bytes bytes;
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "12.345 " at the front: its milliseconds, and the rest.
std::optional<long long> take_stamp(std::string_view& s) {
    const size_t dot = s.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot > 15 || s.size() < dot + 5 ||
        s[dot + 4] != ' ')
        return std::nullopt;
    long long seconds = 0;
    int millis = 0;
    const auto a = std::from_chars(s.data(), s.data() + dot, seconds);
    const auto b = std::from_chars(s.data() + dot + 1, s.data() + dot + 4, millis);
    if (a.ec != std::errc() || a.ptr != s.data() + dot || b.ec != std::errc() ||
        b.ptr != s.data() + dot + 4 || seconds < 0 || s[dot + 1] == '-' || s[dot + 1] == '+')
        return std::nullopt;
    s.remove_prefix(dot + 5);
    return seconds * 1000 + millis;
}

// "02 2A 03" up to the end or to the two spaces before the meaning.
std::optional<Bytes> take_bytes(std::string_view s) {
    Bytes out;
    size_t i = 0;
    for (;;) {
        if (i + 2 > s.size()) return std::nullopt;
        const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
        i += 2;
        if (i == s.size() || s.substr(i).starts_with("  ")) return out;
        if (s[i] != ' ') return std::nullopt;
        ++i;
    }
}

// "[4711] " after the stamp: the process id; 0 when absent (older traces).
std::optional<long> take_pid(std::string_view& s) {
    if (!s.starts_with('[')) return 0;
    const size_t end = s.find("] ");
    long pid = 0;
    if (end == std::string_view::npos || end < 2) return std::nullopt;
    const auto r = std::from_chars(s.data() + 1, s.data() + end, pid);
    if (r.ec != std::errc() || r.ptr != s.data() + end || pid <= 0) return std::nullopt;
    s.remove_prefix(end + 2);
    return pid;
}

// "2026-12-17T11:14:51.123+00:00 " (the first line of a set-up): skipped.
void skip_wall_clock(std::string_view& s) {
    if (s.size() < 20 || s[0] < '0' || s[0] > '9' || s[4] != '-' || s[10] != 'T') return;
    const size_t end = s.find(' ');
    if (end == std::string_view::npos) return;
    s.remove_prefix(end + 1);
}

// The stamp, the process id and the wall clock; false when the line does not start like a trace line.
bool take_head(std::string_view& s, long long& ms, long& pid) {
    const auto stamp = take_stamp(s);
    if (!stamp) return false;
    const auto id = take_pid(s);
    if (!id) return false;
    skip_wall_clock(s);
    ms = *stamp;
    pid = *id;
    return true;
}

std::optional<TraceLine> parse_line(std::string_view s) {
    TraceLine line;
    if (!take_head(s, line.ms, line.pid)) return std::nullopt;
    if (s == "--" || s.starts_with("-- ")) {
        line.kind = TraceLine::Kind::note;
        return line;
    }
    if (s.starts_with("host>printer ")) line.kind = TraceLine::Kind::host;
    else if (s.starts_with("printer>host ")) line.kind = TraceLine::Kind::printer;
    else return std::nullopt;
    auto bytes = take_bytes(s.substr(13));
    if (!bytes) return std::nullopt;
    line.bytes = std::move(*bytes);
    return line;
}

// A stamp and a direction or "--": meant as a trace line, whether or not
// the rest is right.
bool looks_like_trace(std::string_view s) {
    long long ms = 0;
    long pid = 0;
    return take_head(s, ms, pid) && (s.starts_with("--") || s.starts_with("host>printer") ||
                             s.starts_with("printer>host"));
}

bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

std::string quoted(std::string_view s) {
    constexpr size_t kShown = 60;
    // Appended, not `"'" + std::string`: that insert at the front draws a
    // false -Wrestrict from GCC 12 at -O3.
    std::string text = "'";
    text += s.substr(0, kShown);
    text += s.size() > kShown ? "...'" : "'";
    return text;
}

}  // namespace

HostEvent HostEvent::from(const HostFrameReader::Item& item, int line) {
    HostEvent e;
    e.kind = item.kind;
    e.raw = item.raw;
    if (item.kind == HostFrameReader::Kind::frame && !item.overflow) e.payload = decode(item.raw);
    e.line = line;
    return e;
}

bool HostEvent::is_answer() const {
    return kind == HostFrameReader::Kind::ack || kind == HostFrameReader::Kind::nak;
}

bool HostEvent::same_as(const HostEvent& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case HostFrameReader::Kind::ack:
        case HostFrameReader::Kind::nak: return true;
        case HostFrameReader::Kind::frame:
            if (!payload.empty() || !other.payload.empty()) return payload == other.payload;
            return raw == other.raw;
        case HostFrameReader::Kind::dropped: return raw == other.raw;
    }
    return false;
}

std::string HostEvent::describe() const {
    switch (kind) {
        case HostFrameReader::Kind::ack: return "ACK";
        case HostFrameReader::Kind::nak: return "NAK";
        case HostFrameReader::Kind::frame:
            return payload.empty() ? "bad frame " + hex_bytes(raw) : "frame[" + hex_bytes(payload) + "]";
        case HostFrameReader::Kind::dropped: return "frame " + hex_bytes(raw) + " cut short";
    }
    return "?";
}

namespace {

// A printer answer logged up to this long before the host's next frame may
// belong after it (see Builder).
constexpr long long kReorderWindowMs = 250;

// Puts the trace's transfers into steps. The library logs a write just after
// making it, on the thread that made it, so under load the printer's answer
// to a frame can be logged a moment before the frame itself. Such an answer
// shows as an ACK or NAK that comes while no frame of the host awaits one;
// it is held, with every printer byte after it, and put after the host's
// next frame when that comes within kReorderWindowMs, or left where it was
// logged otherwise. A trace written by virtual_printer is in order already.
class Builder {
public:
    explicit Builder(long long start_ms) : last_ms_(start_ms) {}

    void host(const Bytes& bytes, long long ms, int line) {
        for (unsigned char b : bytes)
            if (auto item = host_reader_.feed(b)) host_event(HostEvent::from(*item, line), ms);
    }

    void printer(const Bytes& bytes, long long ms) {
        bool answers = false;
        for (unsigned char b : bytes) {
            switch (printer_reader_.feed(b)) {
                case FrameReceiver::Event::Ack:
                case FrameReceiver::Event::Nak:
                case FrameReceiver::Event::AckInFrame:
                case FrameReceiver::Event::NakInFrame: answers = true; break;
                default: break;
            }
        }
        if (!held_.empty() || (answers && !awaiting_answer_)) {
            held_.push_back({bytes, ms, run_, answers});
            return;
        }
        take(run_, bytes, ms, answers);
    }

    Recording finish() {
        release_where_logged();
        return std::move(rec_);
    }

private:
    struct Held {
        Bytes bytes;
        long long ms;
        size_t run;  // where it was logged
        bool answers;
    };

    void host_event(HostEvent event, long long ms) {
        const bool frame = event.kind == HostFrameReader::Kind::frame;
        const bool reorder = frame && !held_.empty() && ms - held_.front().ms <= kReorderWindowMs;
        if (!reorder && !held_.empty() && (frame || ms - held_.front().ms > kReorderWindowMs))
            release_where_logged();
        rec_.steps.push_back({std::move(event), {}});
        run_ = rec_.steps.size();
        last_ms_ = std::max(last_ms_, ms);
        if (frame) awaiting_answer_ = true;
        if (reorder) {
            for (auto& h : held_) take(run_, h.bytes, h.ms, h.answers);
            held_.clear();
        }
    }

    void release_where_logged() {
        for (auto& h : held_) take(h.run, h.bytes, h.ms, h.answers);
        held_.clear();
    }

    // Run 0 is the opening, run k what followed step k - 1.
    std::vector<PrinterWrite>& run_at(size_t k) { return k == 0 ? rec_.opening : rec_.steps[k - 1].answer; }

    void take(size_t k, const Bytes& bytes, long long ms, bool answers) {
        std::vector<PrinterWrite>& run = run_at(k);
        if (answers) awaiting_answer_ = false;
        const auto gap = std::chrono::milliseconds(std::max(0LL, ms - last_ms_));
        // Chunks read within the same millisecond went out as one write.
        if (!run.empty() && gap.count() == 0)
            run.back().bytes.insert(run.back().bytes.end(), bytes.begin(), bytes.end());
        else
            run.push_back({bytes, gap});
        last_ms_ = std::max(last_ms_, ms);
    }

    Recording rec_;
    HostFrameReader host_reader_;
    FrameReceiver printer_reader_;
    size_t run_ = 0;  // where printer bytes go now
    long long last_ms_;
    bool awaiting_answer_ = false;  // the host's latest frame has had no answer yet
    std::vector<Held> held_;
};

}  // namespace

namespace {

std::string pid_list(const std::set<long>& pids) {
    std::string out;
    for (long p : pids) {
        if (!out.empty()) out += ", ";
        out += std::to_string(p);
    }
    return out;
}

// Each step's place in the host's two streams (see RecordedStep).
void number_streams(Recording& rec) {
    size_t frames = 0, answers = 0;
    for (auto& step : rec.steps) {
        if (step.event.is_answer()) ++answers;
        else ++frames;
        step.frames = frames;
        step.answers = answers;
    }
}

}  // namespace

std::optional<Recording> read_recording(std::istream& in, const std::string& name,
                                        std::string& error, long pid) {
    struct Numbered {
        int number;
        TraceLine line;
    };
    std::vector<Numbered> lines;
    std::set<long> pids;  // the processes named, 0 for lines of the older format
    bool started = false;
    int number = 0;
    for (std::string text; std::getline(in, text);) {
        ++number;
        if (text.ends_with('\r')) text.pop_back();
        auto line = parse_line(text);
        if (!line) {
            if ((!started && !looks_like_trace(text)) || blank(text)) continue;
            error = name + ":" + std::to_string(number) + ": not a trace line: " + quoted(text);
            return std::nullopt;
        }
        started = true;
        pids.insert(line->pid);
        if (pid == 0 || line->pid == pid) lines.push_back({number, std::move(*line)});
    }
    if (in.bad()) {
        error = name + ": read failed";
        return std::nullopt;
    }
    if (!started) {
        error = name + ":" + std::to_string(number) +
                ": end of the file without a single trace line; not a trace";
        return std::nullopt;
    }
    std::set<long> named = pids;
    named.erase(0);
    if (pid != 0 && lines.empty()) {
        error = name + ": no line of process " + std::to_string(pid) +
                (named.empty() ? std::string("; its lines name no process")
                               : "; it holds the lines of process" +
                                     std::string(named.size() > 1 ? "es " : " ") + pid_list(named));
        return std::nullopt;
    }
    if (pid == 0 && pids.size() > 1) {
        error = name + " holds the lines of " + std::to_string(pids.size()) + " processes (" +
                pid_list(named) + (pids.count(0) ? ", and lines that name none" : "") +
                "); choose one with --pid";
        return std::nullopt;
    }
    Builder builder(lines.front().line.ms);  // the opening counts from the first line
    for (const auto& [at, line] : lines) {
        switch (line.kind) {
            case TraceLine::Kind::note: break;
            case TraceLine::Kind::host: builder.host(line.bytes, line.ms, at); break;
            case TraceLine::Kind::printer: builder.printer(line.bytes, line.ms); break;
        }
    }
    Recording rec = builder.finish();
    number_streams(rec);
    return rec;
}

std::optional<Recording> load_recording(const std::string& path, std::string& error, long pid) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return read_recording(in, path, error, pid);
}

}  // namespace kovra::vp
