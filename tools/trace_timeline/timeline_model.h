/* SPDX-License-Identifier: MIT */
// What a wire trace says happened on the line, per process: the marks a
// person sees on the host's and the printer's lanes, the host's sends with
// how each ended, the quiet stretches, and the counts of the summary. Built
// from trace lines alone (trace_reader.h), whichever side wrote them: the
// library (KOVRA_TRACE) or virtual_printer --trace.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "trace_reader.h"

namespace kovra::timeline {

using trace_file::Bytes;

enum class Lane : std::uint8_t { host, printer, line };  // line: an event of the whole line

enum class MarkKind : std::uint8_t {
    frame,           // host: a send's first transmission; printer: a reply frame
    retransmission,  // the same frame again after a NAK
    bad_frame,       // refused by the decoder, too long, or cut short
    ack,
    nak,
    noise,           // bytes outside a frame
    note,            // any other event the trace names
    setup,           // port opened, probing a port
    teardown,
    hang_up,
    timeout,         // the host's wait for an answer ran out
    delivered,       // a reply handed to the application
    held_back,       // a reply refused because the application leaves too much unread
    write_failed,
};
inline constexpr int kMarkKinds = 14;

struct Mark {
    long long t = 0;    // ms from the process's first line
    long long dur = 0;  // ms from the first byte to the last (a frame over several lines)
    Lane lane = Lane::line;
    MarkKind kind = MarkKind::note;
    int line = 0;       // the trace line that completed it
    int bytes = -1;     // Strings::bytes: what came on the line, where no payload stands for it
    int payload = -1;   // Strings::bytes: the decoded payload
    int text = -1;      // Strings::texts: the event's text, or the trace's own words beside bytes
    bool delivered = false;  // a reply handed to the application
    int link = -1;      // marks: the first transmission, the frame an answer answers, the reply delivered
};

// How a send of the host ended.
enum class SendEnd : std::uint8_t {
    open,          // still waiting when the trace ends
    acked,
    three_naks,
    silence,       // no answer: the wait ran out
    hang_up,
    teardown,
    write_failed,
    nak_dropped,   // a NAK, and the frame was not sent again
};
inline constexpr int kSendEnds = 8;
const char* send_end_name(SendEnd end);
inline bool failed(SendEnd end) { return end != SendEnd::open && end != SendEnd::acked; }

struct Send {
    int mark = 0;               // its first transmission
    long long end_t = 0;        // when its outcome was known
    int transmissions = 1;
    SendEnd end = SendEnd::open;
    long long answer_ms = -1;   // the slowest answer to one of its transmissions
};

enum class GapKind : std::uint8_t {
    printer_silent,  // the host waited for the printer's answer
    host_silent,     // the printer waited for the host's answer to a reply
    idle,            // nobody waited
};

struct Gap {
    long long from = 0, to = 0;
    GapKind kind = GapKind::idle;
};

struct Summary {
    long exchanges = 0;       // sends; retransmissions count once
    long failed_sends = 0;    // sends that ended without the printer's ACK
    long naks = 0;            // NAKs the printer sent
    long acks = 0;            // ACKs the printer sent
    long frames_host = 0;     // frames the host wrote, retransmissions included
    long frames_printer = 0;  // frames the printer sent, good or broken
    long bad_frames_printer = 0;
    long retransmissions = 0;
    long replies_delivered = 0;
    long replies_held_back = 0;
    long noise = 0;           // runs of bytes outside a frame
    long open_sends = 0;
    std::array<long, kSendEnds> ends{};
    long long longest_gap = 0;  // ms
    long long longest_gap_at = -1;
    GapKind longest_gap_kind = GapKind::idle;

    void add(const Summary& other);
};

// The wall clock at a process's time 0, as its trace wrote it.
struct WallClock {
    long long local_ms = 0;  // the local time as a count of ms since 1970 (as if it were UTC)
    int offset_minutes = 0;  // its UTC offset
};

// "2026-12-17T11:14:51.123+01:00": the local time it names; nullopt when malformed.
std::optional<WallClock> parse_wall_clock(std::string_view text);

// Strings shared by the whole page (payloads repeat: retransmissions, echoes).
class StringTable {
public:
    int add(const std::string& s);
    const std::vector<std::string>& all() const { return strings_; }

private:
    std::unordered_map<std::string, int> index_;
    std::vector<std::string> strings_;
};
struct Strings {
    StringTable bytes;  // payloads and raw bytes, as bytes
    StringTable texts;  // the trace's words
};

struct ProcessTimeline {
    long pid = 0;
    long long stamp0 = 0;                // the stamp (ms) of its first line
    std::optional<WallClock> wall0;      // the wall clock at its time 0, where the trace names it
    long long end = 0;                   // its last line, ms from the first
    int first_line = 0, last_line = 0;
    std::vector<Mark> marks;             // by time
    std::vector<Send> sends;
    std::vector<Gap> gaps;
    Summary summary;
};

// --from and --to: on the trace's own clock (its stamps), or on the wall
// clock (a date and time, or a time of day on the date of the process's
// first wall clock), as the trace wrote it.
struct TimePoint {
    enum class Clock : std::uint8_t { stamp, wall, time_of_day } clock = Clock::stamp;
    long long ms = 0;  // stamp ms; local ms since 1970; ms since midnight
};
struct Window {
    std::optional<TimePoint> from, to;
};
// "2176.5", "2026-12-17T11:14:51", "11:14" ...; nullopt when it is none of these.
std::optional<TimePoint> parse_time_point(std::string_view text);

// Silences at least this long are shown and counted.
inline constexpr long long kGapMs = 1000;

// Builds the timelines of every process from the lines in file order.
class TimelineBuilder {
public:
    TimelineBuilder(Strings& strings, Window window = {});
    ~TimelineBuilder();
    TimelineBuilder(const TimelineBuilder&) = delete;
    TimelineBuilder& operator=(const TimelineBuilder&) = delete;

    void take(int number, const trace_file::TraceLine& line);
    // The timelines by process id, each closed at its last line.
    std::vector<ProcessTimeline> finish();

private:
    class Process;
    Strings& strings_;
    Window window_;
    std::map<long, std::unique_ptr<Process>> processes_;
};

}  // namespace kovra::timeline
