// SPDX-License-Identifier: MIT
#include "recording.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "trace_reader.h"
#include "wire/frame_receiver.h"
#include "reply_frames.h"
#include "trace.h"

namespace kovra::vp {
namespace {

using kovra::FrameReceiver;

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
    using trace_file::TraceLine;
    struct Numbered {
        int number;
        TraceLine::Kind kind;
        long long ms;
        Bytes bytes;
    };
    std::vector<Numbered> lines;
    std::set<long> pids;  // the processes named, 0 for lines of the older format
    std::optional<long long> first_ms;
    const bool read = trace_file::read_trace(in, name, error, [&](int number, const TraceLine& line) {
        pids.insert(line.pid);
        if (pid != 0 && line.pid != pid) return;
        if (!first_ms) first_ms = line.ms;
        if (line.kind != TraceLine::Kind::note) lines.push_back({number, line.kind, line.ms, line.bytes});
    });
    if (!read || !trace_file::check_process_choice(pids, pid, true, name, error)) return std::nullopt;
    Recording rec;
    if (first_ms) {
        Builder builder(*first_ms);  // the opening counts from the first line
        for (const auto& line : lines) {
            if (line.kind == TraceLine::Kind::host) builder.host(line.bytes, line.ms, line.number);
            else builder.printer(line.bytes, line.ms);
        }
        rec = builder.finish();
    }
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
