#include "recording.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include "reply_frames.h"
#include "trace.h"

namespace kovra::vp {
namespace {

struct TraceLine {
    enum class Kind { host, printer, note } kind;
    long long ms = 0;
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

std::optional<TraceLine> parse_line(std::string_view s) {
    TraceLine line;
    const auto ms = take_stamp(s);
    if (!ms) return std::nullopt;
    line.ms = *ms;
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
    return take_stamp(s) && (s.starts_with("--") || s.starts_with("host>printer") ||
                             s.starts_with("printer>host"));
}

bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

std::string quoted(std::string_view s) {
    constexpr size_t kShown = 60;
    return "'" + std::string(s.substr(0, kShown)) + (s.size() > kShown ? "...'" : "'");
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

std::optional<Recording> read_recording(std::istream& in, const std::string& name,
                                        std::string& error) {
    Recording rec;
    HostFrameReader reader;
    std::vector<PrinterWrite>* run = &rec.opening;
    std::optional<long long> last_ms;  // of the last host event or printer write
    int number = 0;
    bool started = false;
    for (std::string text; std::getline(in, text);) {
        ++number;
        if (text.ends_with('\r')) text.pop_back();
        const auto line = parse_line(text);
        if (!line) {
            if ((!started && !looks_like_trace(text)) || blank(text)) continue;
            error = name + ":" + std::to_string(number) + ": not a trace line: " + quoted(text);
            return std::nullopt;
        }
        if (!started) last_ms = line->ms;  // the opening counts from the first line
        started = true;
        switch (line->kind) {
            case TraceLine::Kind::note: break;
            case TraceLine::Kind::host:
                for (unsigned char b : line->bytes) {
                    if (auto item = reader.feed(b)) {
                        rec.steps.push_back({HostEvent::from(*item, number), {}});
                        run = &rec.steps.back().answer;
                        last_ms = line->ms;
                    }
                }
                break;
            case TraceLine::Kind::printer: {
                const auto gap = std::chrono::milliseconds(std::max(0LL, line->ms - *last_ms));
                // Chunks read within the same millisecond went out as one write.
                if (!run->empty() && gap.count() == 0)
                    run->back().bytes.insert(run->back().bytes.end(), line->bytes.begin(), line->bytes.end());
                else
                    run->push_back({line->bytes, gap});
                last_ms = line->ms;
                break;
            }
        }
    }
    if (in.bad()) {
        error = name + ": read failed";
        return std::nullopt;
    }
    if (!started) {
        error = name + ":" + std::to_string(number) + ": end of the file without a single trace line; not a trace";
        return std::nullopt;
    }
    return rec;
}

std::optional<Recording> load_recording(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return read_recording(in, path, error);
}

}  // namespace kovra::vp
