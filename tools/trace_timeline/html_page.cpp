// SPDX-License-Identifier: MIT
#include "html_page.h"

#include <charconv>
#include <cstdio>

#include "kovra.h"

// Turns a Page into one HTML document, built as a single string and sent to the stream in one
// write. write_page adds up the process summaries, then writes the head, the summary table and a
// JSON block, followed by the script. Strings are written once in two shared tables, and the marks
// in the JSON name them by position, so table order and mark indexes must stay in step. Trace text
// goes through html for markup and json_string for the JSON block, and the two are not
// interchangeable.
extern const unsigned char kTimelineScript[];  // page/timeline.js
extern const unsigned char kTimelineStyle[];   // page/timeline.css

namespace kovra::timeline {
namespace {

constexpr long long kDayMs = 86'400'000;

// The page grows to tens of megabytes for a day's trace: built in one string.
class Text {
public:
    Text& operator<<(std::string_view s) {
        out_.append(s);
        return *this;
    }
    Text& operator<<(char c) {
        out_.push_back(c);
        return *this;
    }
    // The longest long long is 19 digits and a sign, so 24 characters hold it and the conversion
    // cannot run out of room. to_chars writes no terminating zero, which is why the length comes
    // from r.ptr.
    Text& operator<<(long long n) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, n);
        out_.append(buf, r.ptr);
        return *this;
    }
    // The long and int overloads are needed: with char and long long alone, an int argument would
    // be ambiguous. There is none for size_t, so callers cast indexes to long long.
    Text& operator<<(long n) { return *this << static_cast<long long>(n); }
    Text& operator<<(int n) { return *this << static_cast<long long>(n); }
    const std::string& str() const { return out_; }
    void reserve(size_t n) { out_.reserve(n); }

private:
    std::string out_;
};

// Text for HTML content and attribute values.
std::string html(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// A JSON string that is also safe inside <script>: no '<', '>' or '&' raw.
// `bytes`: each byte stands for the character of its value (bytes above
// 0x7F escaped, since the page is UTF-8); otherwise the text is UTF-8.
void json_string(Text& t, std::string_view s, bool bytes = false) {
    static constexpr char digits[] = "0123456789abcdef";
    t << '"';
    for (char c : s) {
        // Where char is signed, a byte such as 0x99 is negative and would pass for a control
        // character below 0x20, and its shift would give no valid digit index. The unsigned copy
        // avoids both.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            t << '\\' << c;
        } else if (u < 0x20 || c == '<' || c == '>' || c == '&' || (bytes && u >= 0x7F)) {
            t << "\\u00" << digits[u >> 4] << digits[u & 15];
        } else {
            // In text mode bytes above 0x7F land here untouched, which keeps multi-byte UTF-8
            // sequences whole.
            t << c;
        }
    }
    t << '"';
}

// Civil date of a count of days since 1970-01-01.
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
    // Moves day 0 to 1 March of year 0, so that the leap day is the last day of a counted year.
    // Day 0 of 1970 becomes 719468.
    z += 719468;
    // Eras are blocks of 400 years, 146097 days each. The negative branch makes the division round
    // down, so doe stays within 0 to 146096 before year 0 as well.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. For 1970-01-01, era is 4 and doe 135080,
    // which gives (135080 - 92 + 3 - 0) / 365 = 369.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and (153 * mp + 2) / 5 is the number of days before month mp.
    // Day 306 of the example gives mp 10, which is January, and d = 306 - 306 + 1 = 1.
    const long long mp = (5 * doy + 2) / 153;
    d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the counted year but belong to the next civil one: 369 + 1600 + 1
    // = 1970.
    y = yoe + era * 400 + (m <= 2);
}

// A moment of a process as a person reads it: its wall clock where the
// trace names one, otherwise seconds of the trace's own clock.
std::string moment(const ProcessTimeline& p, long long t) {
    char buf[64];
    if (p.wall0) {
        const long long local = p.wall0->local_ms + t;
        // Rounds down for times before 1970 too: local -1 gives day -1, and in_day is then
        // 86399999, the last millisecond of that day. Plain division would give day 0 and a
        // negative time of day.
        const long long days = local >= 0 ? local / kDayMs : (local - kDayMs + 1) / kDayMs;
        const long long in_day = local - days * kDayMs;
        long long y = 0;
        unsigned m = 0, d = 0;
        civil_from_days(days, y, m, d);
        // The divisions run left to right: for in_day 40491123, 40491123 / 60000 is 674 minutes,
        // and 674 % 60 is 14, so the time reads 11:14:51.123.
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld.%03lld", y, m, d,
                      in_day / 3'600'000, in_day / 60'000 % 60, in_day / 1000 % 60, in_day % 1000);
    } else {
        // Adding the first stamp puts the moment back on the scale of the trace's clock: 2176877
        // reads as 2176.877 s.
        const long long stamp = p.stamp0 + t;
        std::snprintf(buf, sizeof buf, "%lld.%03lld s", stamp / 1000, stamp % 1000);
    }
    return buf;
}

// Expects a length of zero or more, since a negative one would carry its sign into the remainder.
// The padding keeps 2005 ms as 2.005 s.
std::string seconds(long long ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld.%03lld s", ms / 1000, ms % 1000);
    return buf;
}

// Gives one ASCII character for each byte, so the length still counts bytes and the result can be
// cut anywhere without splitting a character.
std::string printable(std::string_view bytes) {
    std::string out;
    for (char c : bytes) out += c >= 0x20 && c < 0x7F ? c : '.';
    return out;
}

const char* gap_name(GapKind k) {
    switch (k) {
        case GapKind::printer_silent: return "the printer, awaited by the host";
        case GapKind::host_silent: return "the host, awaited by the printer";
        case GapKind::idle: return "nobody awaited";
    }
    return "";
}

// An empty whole gives a dash instead of a division by zero. One of eight gives 12.5 %.
std::string percent(long part, long whole) {
    if (whole == 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return buf;
}

std::string causes(const Summary& s) {
    std::string out;
    for (int i = 0; i < kSendEnds; ++i) {
        const auto end = static_cast<SendEnd>(i);
        // The loop walks all SendEnd values, but ends that are not failures, such as an ACK, have
        // no place in the list of reasons. A count of two for silence reads "2 × silence".
        if (!failed(end) || s.ends[static_cast<size_t>(i)] == 0) continue;
        if (!out.empty()) out += ", ";
        out += std::to_string(s.ends[static_cast<size_t>(i)]) + " × " + send_end_name(end);
    }
    return out;
}

// Writes the eight cells from exchanges to bad printer frames, shared by the process rows and the
// total row. Their number and order must match the heading in summary_table. The NAK rate is the
// printer's NAKs over the host's frames, retransmissions included.
void summary_cells(Text& t, const Summary& s) {
    t << "<td class=n data-count=exchanges>" << s.exchanges << "</td>"
      << "<td class=n data-count=failed-sends>" << s.failed_sends << "</td>"
      << "<td>" << html(causes(s)) << (s.open_sends ? (s.failed_sends ? "; " : "") : "")
      << (s.open_sends ? std::to_string(s.open_sends) + " open at the end" : "") << "</td>"
      << "<td class=n data-count=naks>" << s.naks << "</td>"
      << "<td class=n>" << percent(s.naks, s.frames_host) << "</td>"
      << "<td class=n data-count=frames-host>" << s.frames_host << "</td>"
      << "<td class=n data-count=frames-printer>" << s.frames_printer << "</td>"
      << "<td class=n>" << s.bad_frames_printer << "</td>";
}

void summary_table(Text& t, const Page& page, const Summary& total) {
    t << "<table id=summary><thead><tr><th>process</th><th>first</th><th>last</th>"
         "<th>exchanges</th><th>failed sends</th><th>why</th><th>NAKs</th><th>NAK rate</th>"
         "<th>frames host</th><th>frames printer</th><th>bad frames printer</th>"
         "<th>longest silence</th><th>last command accepted</th></tr></thead><tbody>\n";
    const auto& strings = page.strings->bytes.all();
    for (size_t i = 0; i < page.processes.size(); ++i) {
        const ProcessTimeline& p = page.processes[i];
        const Summary& s = p.summary;
        // The row's data-process is the position in page.processes, the same order in which
        // write_page lists the processes in the JSON.
        t << "<tr data-process=" << static_cast<long long>(i) << " data-pid=" << p.pid << "><td>"
          << (p.pid ? std::to_string(p.pid) : std::string("(no id)")) << "</td><td>"
          << html(moment(p, 0)) << "</td><td>" << html(moment(p, p.end)) << "</td>";
        summary_cells(t, s);
        t << "<td>";
        // Zero means that no silence reached kGapMs, because shorter ones are not recorded as gaps
        // at all.
        if (s.longest_gap > 0)
            t << seconds(s.longest_gap) << " at " << html(moment(p, s.longest_gap_at)) << " ("
              << gap_name(s.longest_gap_kind) << ")";
        else
            t << "none of " << seconds(kGapMs) << " or more";
        t << "</td><td>";
        // Walks back from the newest send and stops at the first one that was acknowledged. If
        // there is none, the cell stays empty.
        for (auto it = p.sends.rbegin(); it != p.sends.rend(); ++it) {
            if (it->end != SendEnd::acked) continue;
            const Mark& m = p.marks[static_cast<size_t>(it->mark)];
            // A frame that could not be decoded has no payload and carries -1, which must not be
            // used as an index.
            const std::string text = m.payload >= 0 ? printable(strings[static_cast<size_t>(m.payload)]) : "";
            // The text is cut to 60 bytes before it is escaped; the other way round, the cut could
            // fall inside an entity.
            t << html(moment(p, m.t)) << ": <code>" << html(text.substr(0, 60))
              << (text.size() > 60 ? "…" : "") << "</code> (line " << m.line << ")";
            break;
        }
        t << "</td></tr>\n";
    }
    // With a single process the total would repeat its row. The three cells before and two after
    // the shared ones keep the total row at thirteen columns.
    if (page.processes.size() > 1) {
        t << "<tr class=total><td>all</td><td></td><td></td>";
        summary_cells(t, total);
        t << "<td></td><td></td></tr>\n";
    }
    t << "</tbody></table>\n";
}

// Writes a named JSON array. The value function is called once per item in rising order, and
// callers may keep state between calls, as the payload column does. No comma comes before the
// name, so callers write their own, unlike with sparse.
template <typename T, typename F>
void column(Text& t, std::string_view name, const std::vector<T>& items, F value) {
    t << '"' << name << "\":[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) t << ',';
        t << static_cast<long long>(value(i, items[i]));
    }
    t << ']';
}

// Writes index and value one after the other in a flat array and leaves out items equal to none:
// durations 0, 0, 35 become 2,35. It writes its own leading comma.
template <typename F>
void sparse(Text& t, std::string_view name, const std::vector<Mark>& items, F value, long long none) {
    t << ",\"" << name << "\":[";
    bool first = true;
    for (size_t i = 0; i < items.size(); ++i) {
        const long long v = value(items[i]);
        if (v == none) continue;
        // The index cannot tell whether a comma is due, since the items before it may have been
        // skipped.
        if (!first) t << ',';
        first = false;
        t << static_cast<long long>(i) << ',' << v;
    }
    t << ']';
}

void process_json(Text& t, const ProcessTimeline& p) {
    t << "{\"pid\":" << p.pid << ",\"stamp0\":" << p.stamp0 << ",\"end\":" << p.end
      << ",\"firstLine\":" << p.first_line << ",\"lastLine\":" << p.last_line << ",\"wall0\":";
    if (p.wall0) t << p.wall0->local_ms << ",\"tz\":" << p.wall0->offset_minutes;
    else t << "null,\"tz\":0";
    // Columns, deltas where the values climb, and the rare values as
    // (index, value) pairs: small numbers, a small file.
    const auto& m = p.marks;
    t << ",\"m\":{";
    // Times 100, 130, 130 are written as 100, 30, 0. The model's clock does not run backwards, so
    // the steps are not negative.
    column(t, "t", m, [&](size_t i, const Mark& x) { return i ? x.t - m[i - 1].t : x.t; });
    t << ',';
    // Packs three values into one number: lane 1, kind 2 and delivered give 16 + 2 + 64 = 82. They
    // can be taken apart again as long as kinds stay below 16 and lanes below 4.
    column(t, "k", m, [](size_t, const Mark& x) {
        return static_cast<int>(x.lane) * 16 + static_cast<int>(x.kind) + (x.delivered ? 64 : 0);
    });
    t << ',';
    column(t, "l", m, [&](size_t i, const Mark& x) { return i ? x.line - m[i - 1].line : x.line; });
    t << ',';
    // A payload as the step from the last one named (mostly the next new
    // one); 0 for none, so a step of d >= 0 is written d + 1.
    int last_payload = -1;
    // Payloads 0, 1, 0, none are written as 2, 2, -1, 0: the first step runs from -1 to 0, and
    // naming the same payload twice would give 1. A mark without a payload leaves last_payload
    // alone.
    column(t, "p", m, [&](size_t, const Mark& x) {
        if (x.payload < 0) return 0;
        const int step = x.payload - last_payload;
        last_payload = x.payload;
        return step >= 0 ? step + 1 : step;
    });
    t << ',';
    // A link points to an earlier mark, so it is written as the distance back: mark 12 linked to
    // mark 9 gives 3, and 0 is free to mean no link.
    column(t, "r", m, [](size_t i, const Mark& x) { return x.link >= 0 ? static_cast<long long>(i) - x.link : 0; });
    // Zero serves as "none" for durations, while the string indexes below need -1 because 0 names
    // the first string.
    sparse(t, "d", m, [](const Mark& x) { return x.dur; }, 0);
    sparse(t, "b", m, [](const Mark& x) { return x.bytes; }, -1);
    sparse(t, "x", m, [](const Mark& x) { return x.text; }, -1);
    const auto& s = p.sends;
    t << "},\"s\":{";
    column(t, "m", s, [&](size_t i, const Send& x) { return i ? x.mark - s[i - 1].mark : x.mark; });
    t << ',';
    column(t, "e", s, [](size_t, const Send& x) { return static_cast<int>(x.end); });
    t << ',';
    column(t, "n", s, [](size_t, const Send& x) { return x.transmissions; });
    t << ',';
    column(t, "a", s, [](size_t, const Send& x) { return x.answer_ms; });

    const auto& g = p.gaps;
    t << "},\"g\":{";
    column(t, "t", g, [](size_t, const Gap& x) { return x.from; });
    t << ',';
    column(t, "d", g, [](size_t, const Gap& x) { return x.to - x.from; });
    t << ',';
    column(t, "k", g, [](size_t, const Gap& x) { return static_cast<int>(x.kind); });
    const Summary& u = p.summary;
    t << "},\"sum\":{\"exchanges\":" << u.exchanges << ",\"failed\":" << u.failed_sends
      << ",\"naks\":" << u.naks << ",\"framesHost\":" << u.frames_host
      << ",\"framesPrinter\":" << u.frames_printer << ",\"open\":" << u.open_sends << "}}";
}

}  // namespace

std::string version_text() {
    return std::to_string(KOVRA_VERSION_MAJOR) + "." + std::to_string(KOVRA_VERSION_MINOR) + "." +
           std::to_string(KOVRA_VERSION_PATCH);
}

void write_page(std::ostream& out, const Page& page) {
    Summary total;
    size_t marks = 0;
    // The totals have to be ready before the first output, because they are attributes of the root
    // element.
    for (const auto& p : page.processes) {
        total.add(p.summary);
        marks += p.marks.size();
    }
    Text t;
    // A rough guess that spares repeated copying while the string grows; a longer page still fits,
    // since append enlarges the string.
    t.reserve(4096 + marks * 24);
    t << "<!DOCTYPE html>\n<html lang=en data-exchanges=\"" << total.exchanges << "\" data-failed-sends=\""
      << total.failed_sends << "\" data-naks=\"" << total.naks << "\" data-frames-host=\""
      << total.frames_host << "\" data-frames-printer=\"" << total.frames_printer
      << "\">\n<head>\n<meta charset=utf-8>\n"
         "<meta http-equiv=Content-Security-Policy content=\"default-src 'none'; "
         "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:\">\n<title>"
      << html(page.trace_name) << " - trace_timeline</title>\n<style>\n"
      << reinterpret_cast<const char*>(kTimelineStyle) << "</style>\n</head>\n<body>\n<header><h1>" << html(page.trace_name)
      << "</h1><p>trace_timeline " << version_text()
      << ": the host's and the printer's side of the line, from the wire trace. "
         "Drag or scroll the timeline to move and zoom; point at a mark for its bytes, click it "
         "to keep them below.</p></header>\n";
    summary_table(t, page, total);
    t << "<div id=errors role=alert></div>\n<div id=app></div>\n"
         "<script type=\"application/json\" id=trace-data>{\"version\":";
    json_string(t, version_text());
    t << ",\"bytes\":[";
    const auto& bytes = page.strings->bytes.all();
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) t << ',';
        // Raw line bytes need not be UTF-8, so they are written in bytes mode, one character per
        // byte; the texts below are written as UTF-8.
        json_string(t, bytes[i], true);
    }
    t << "],\"texts\":[";
    const auto& texts = page.strings->texts.all();
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) t << ',';
        json_string(t, texts[i]);
    }
    t << "],\"processes\":[";
    for (size_t i = 0; i < page.processes.size(); ++i) {
        if (i) t << ',';
        process_json(t, page.processes[i]);
    }
    // The script comes after the data block and the empty elements, so they are already in the
    // document when it runs.
    t << "]}</script>\n<script>\n" << reinterpret_cast<const char*>(kTimelineScript) << "</script>\n</body>\n</html>\n";
    // A failed write shows only in the stream's state, which the caller has to check.
    out.write(t.str().data(), static_cast<std::streamsize>(t.str().size()));
}

}  // namespace kovra::timeline
