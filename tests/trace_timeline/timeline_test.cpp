// SPDX-License-Identifier: MIT
// trace_timeline without a browser: what it counts in traces whose story is
// known (the library's side and virtual_printer's side of the line), the
// counts on the page's root element, and how the program refuses what is
// not a trace.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "html_page.h"
#include "process.h"
#include "timeline_model.h"
#include "trace_reader.h"
#include "work_dir.h"

namespace {

using namespace kovra::timeline;
using kovra::test::program_path;
using kovra::test::run_process;
using kovra::test::WorkDir;

// Reads the text line by line through read_trace, whose callback hands each parsed line and its
// number to the builder; finish() then gives one timeline per process. The caller supplies the
// string table because the page test needs the same one beside the result.
std::vector<ProcessTimeline> analyse(const std::string& text, Strings& strings, Window window = {}) {
    std::istringstream in(text);
    TimelineBuilder builder(strings, window);
    std::string error;
    const bool read = kovra::trace_file::read_trace(
        in, "t.log", error, [&](int n, const kovra::trace_file::TraceLine& l) { builder.take(n, l); });
    // A failed read is recorded but does not stop here, so finish() still runs on the lines taken
    // before the error.
    EXPECT_TRUE(read) << error;
    return builder.finish();
}

// exchanges/failed/naks/frames host/frames printer, then the failures by cause.
std::string counts(const Summary& s) {
    // A send refused three times gives "1/1/3/3/0 3 NAKs:1": one exchange, one failure, three
    // NAKs, three host frames, no printer frame, then the cause.
    std::string out = std::to_string(s.exchanges) + "/" + std::to_string(s.failed_sends) + "/" +
                      std::to_string(s.naks) + "/" + std::to_string(s.frames_host) + "/" +
                      std::to_string(s.frames_printer);
    // Causes come out in enum order and zero ones are left out, so a session without failures ends
    // after the five numbers.
    for (int i = 0; i < kSendEnds; ++i)
        if (s.ends[static_cast<size_t>(i)]) {
            // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) on "text" + std::string.
            out += ' ';
            out += send_end_name(static_cast<SendEnd>(i));
            out += ':';
            out += std::to_string(s.ends[static_cast<size_t>(i)]);
        }
    // A send without an outcome when the trace stops is neither a success nor a failure:
    // "1/0/0/1/0 open:1" has no failed send.
    if (s.open_sends) out += " open:" + std::to_string(s.open_sends);
    return out;
}

// Adds up the processes, so a case can hold one or several and still be compared with a single
// line of counts.
Summary total_of(const std::vector<ProcessTimeline>& ps) {
    Summary total;
    for (const auto& p : ps) total.add(p.summary);
    return total;
}

// Frames used below (payload, frame): HELLO and OK, with good checksums.
#define HELLO "02 48 45 4C 4C 4F 03 79"
// In both frames the last byte is the low byte of the sum of those before it: 02 + 4F + 4B + 03 =
// 9F. A changed payload needs a new last byte. These are string literals, so the compiler joins
// them to the trace text around them.
#define OK "02 4F 4B 03 9F"

TEST(TimelineCounts, TellsHowEverySendEnded) {
    // One hand-written trace and the exact line that counts() must give for it.
    struct Case {
        const char* what;
        std::string trace;
        std::string counts;
    };
    // A frame repeated after a NAK belongs to the same exchange, but each transmission counts as a
    // frame: HELLO, NAK, HELLO, ACK gives 1/0/1/2/0. With no NAK between, a second HELLO is a new
    // send and ends the first one as silence, hence 2/1/0/2/0. The naks column leaves out the
    // host's NAK of a reply: the flipped reply gives 0 there and 2 printer frames, one for each
    // time it was sent.
    const std::vector<Case> cases = {
        {"a healthy exchange, the library's side",
         "12.345 -- transmission 1 of 3\n"
         "12.345 host>printer " HELLO "  frame[48 45 4C 4C 4F]\n"
         "12.361 printer>host 06  ACK\n"
         "12.398 printer>host " OK "  frame[4F 4B]\n"
         "12.398 host>printer 06  ACK\n"
         "12.398 -- reply delivered (2 bytes)\n",
         "1/0/0/1/1"},
        {"three NAKs: one send, three frames",
         "12.345 host>printer " HELLO "\n12.361 printer>host 15  NAK\n"
         "12.361 host>printer " HELLO "\n12.377 printer>host 15  NAK\n"
         "12.377 host>printer " HELLO "\n12.393 printer>host 15  NAK\n",
         "1/1/3/3/0 3 NAKs:1"},
        {"a NAK, then the ACK of the second transmission",
         "1.000 host>printer " HELLO "\n1.010 printer>host 15\n1.011 host>printer " HELLO
         "\n1.020 printer>host 06\n",
         "1/0/1/2/0"},
        {"silence: the wait runs out",
         "12.345 host>printer " HELLO "\n17.000 -- answer timed out\n", "1/1/0/1/0 silence:1"},
        {"silence seen from the printer: the next send comes unanswered",
         "0.100 host>printer " HELLO "  frame[48 45 4C 4C 4F]\n0.100 -- no answer (chaos: silence)\n"
         "4.900 host>printer " HELLO "  frame[48 45 4C 4C 4F]\n4.901 printer>host 06  ACK\n",
         "2/1/0/2/0 silence:1"},
        {"a hang-up while waiting", "1.000 host>printer " HELLO "\n1.500 -- line hung up\n",
         "1/1/0/1/0 hang-up:1"},
        {"a teardown after a NAK", "1.000 host>printer " HELLO "\n1.010 printer>host 15\n2.000 -- teardown\n",
         "1/1/1/1/0 teardown:1"},
        {"a frame whose write failed", "1.000 host>printer " HELLO "\n1.000 -- write failed\n",
         "1/1/0/1/0 write failed:1"},
        {"a send still waiting when the trace ends", "1.000 host>printer " HELLO "\n", "1/0/0/1/0 open:1"},
        {"a flipped reply NAKed and sent again, a duplicated ACK (the printer's side)",
         "0.310 [4711] 2026-12-17T11:14:51.123+00:00 host>printer " HELLO "  frame[48 45 4C 4C 4F]\n"
         "0.310 [4711] printer>host 06 06  ACK (chaos: dup_ack)\n"
         "0.310 [4711] printer>host 02 00 45 4C 4C 4F 03 79  reply[48 45 4C 4C 4F] 1/3 (chaos: flip)\n"
         "0.310 [4711] host>printer 15  NAK of the reply\n"
         "0.310 [4711] printer>host " HELLO "  reply[48 45 4C 4C 4F] 2/3\n"
         "0.310 [4711] host>printer 06  ACK of the reply\n",
         "1/0/0/1/2"},
        {"stray bytes with an STX right before an answer are no frame",
         "1.000 host>printer " HELLO "\n1.001 printer>host 41 02 42 15  NAK (chaos: nak+noise)\n"
         "1.002 host>printer " HELLO "\n1.003 printer>host 06\n",
         "1/0/1/2/0"},
        {"a reply cut short stays open until the next answer, and counts as a frame",
         "1.000 host>printer " HELLO "\n1.001 printer>host 06  ACK\n"
         "1.001 printer>host 02 4F  reply[4F 4B] 1/3 (chaos: truncate)\n"
         "2.000 host>printer " OK "\n2.001 printer>host 06  ACK\n",
         "2/0/0/2/1"},
        {"a reply cut short after the host's next frame came, then that frame's answer",
         "1.000 host>printer " HELLO "\n1.001 printer>host 06  ACK\n"
         "1.002 host>printer " OK "\n"
         "1.003 printer>host 02 4F  reply[4F 4B] 1/3 (chaos: truncate)\n"
         "1.004 printer>host 06  ACK\n",
         "2/0/0/2/1"},
        {"two processes in one file add up",
         "1.000 [4711] host>printer " HELLO "\n1.001 [4712] host>printer " OK "\n"
         "1.002 [4711] printer>host 06\n1.003 [4712] printer>host 15\n",
         "2/0/1/2/0 open:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new table for each case keeps the cases independent of their order.
        Strings strings;
        EXPECT_EQ(counts(total_of(analyse(c.trace, strings))), c.counts);
    }
}

// Looks below the totals at what gets drawn: one send with its NAK, its retransmission and the
// time-out that ends it.
TEST(TimelineCounts, MarksTheRetransmissionAndTheQuietStretch) {
    Strings strings;
    const auto ps = analyse("10.000 [7] 2026-12-17T11:14:51.000-03:00 host>printer " HELLO
                            "\n10.010 [7] printer>host 15\n10.011 [7] host>printer " HELLO
                            "\n14.711 [7] -- answer timed out\n",
                            strings);
    ASSERT_EQ(ps.size(), 1u);
    const ProcessTimeline& p = ps[0];
    // Must stop the test when empty, as the next line dereferences it.
    ASSERT_TRUE(p.wall0);
    // The offset keeps its sign and is in minutes: -03:00 is -3 * 60 = -180.
    EXPECT_EQ(p.wall0->offset_minutes, -180);
    std::vector<std::string> marks;
    // Each mark becomes "time lane:kind ->link". Time is in milliseconds from the first line, so
    // 14.711 - 10.000 gives 4711. Link is the index of another mark in this same list, or -1 for
    // none. Lane and kind are compared as plain numbers, so reordering either enum changes the
    // expected text.
    for (const Mark& m : p.marks)
        marks.push_back(std::to_string(m.t) + " " + std::to_string(static_cast<int>(m.lane)) + ":" +
                        std::to_string(static_cast<int>(m.kind)) + " ->" + std::to_string(m.link));
    // frame, NAK answering it, the retransmission linked to the first, the time-out.
    EXPECT_EQ(marks, (std::vector<std::string>{"0 0:0 ->-1", "10 1:4 ->0", "11 0:1 ->0", "4711 2:10 ->2"}));
    // The pauses of 10 ms and 1 ms earlier in the trace make no gap; the long wait is the sole
    // entry.
    ASSERT_EQ(p.gaps.size(), 1u);
    EXPECT_EQ(p.gaps[0].kind, GapKind::printer_silent);
    // From the retransmission at 10.011 to the time-out at 14.711.
    EXPECT_EQ(p.gaps[0].to - p.gaps[0].from, 4700);
    ASSERT_EQ(p.sends.size(), 1u);
    // Both frames belong to one send, which is why sends has one entry and this says 2.
    EXPECT_EQ(p.sends[0].transmissions, 2);
    // Runs from the first frame at 10.000 to the NAK at 10.010; the later time-out does not
    // replace it.
    EXPECT_EQ(p.sends[0].answer_ms, 10);
}

TEST(TimelineCounts, KeepsOnlyTheLinesBetweenFromAndTo) {
    // Just the first line carries a wall clock, which ties 11:00:00.000 to 5.000 on the trace's
    // own clock. The later lines get their time of day from that pair, even when the window leaves
    // the first line out.
    const std::string trace = "5.000 [9] 2026-12-17T11:00:00.000+00:00 -- port opened vp.tty at 9600 baud\n"
                              "6.000 [9] host>printer " HELLO "\n6.010 [9] printer>host 06\n"
                              "7.000 [9] host>printer " OK "\n7.010 [9] printer>host 06\n"
                              "8.000 [9] host>printer " HELLO "\n8.010 [9] printer>host 06\n";
    // A null from or to leaves that side of the window open.
    struct Case {
        const char* from;
        const char* to;
        long exchanges;
    };
    // The sends start at 6, 7 and 8 seconds. From 6.5 to 7.5 keeps the middle one, and
    // 11:00:01.500 to 11:00:02.500 is the same window: 5.000 + 1.5 = 6.5 and 5.000 + 2.5 = 7.5. A
    // bare time of day works as well as a full date.
    for (const auto& c : {Case{"6.5", "7.5", 1}, Case{"6.5", nullptr, 2}, Case{nullptr, "6.999", 1},
                          Case{"2026-12-17T11:00:01.500", "2026-12-17T11:00:02.500", 1},
                          Case{"11:00:02.500", nullptr, 1}}) {
        SCOPED_TRACE(std::string(c.from ? c.from : "-") + " " + (c.to ? c.to : "-"));
        Window w;
        if (c.from) w.from = parse_time_point(c.from);
        if (c.to) w.to = parse_time_point(c.to);
        Strings strings;
        EXPECT_EQ(total_of(analyse(trace, strings, w)).exchanges, c.exchanges);
    }
    // Each breaks one rule of the format, such as an hour of 25, a month of 13, a point with no
    // digits after it, or more than three decimals. A refused text gives an empty result, not a
    // time of zero.
    for (const char* bad : {"", "12:", "25:00", "6.", "6.1234", "-1", "2026-13-01T00:00", "soon"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_time_point(bad));
    }
}

TEST(TimelinePage, PutsTheCountsOnTheRootElement) {
    Strings strings;
    // One printer line carries both the ACK and the reply frame, and both must be seen: the ACK
    // ends the send well, the frame makes data-frames-printer 1. The host's closing 06 is no
    // frame, so data-frames-host stays at 2. The page holds a pointer to strings, which therefore
    // has to outlive it.
    Page page{"t.log", &strings,
              analyse("1.000 host>printer " HELLO "\n1.010 printer>host 15\n1.011 host>printer " HELLO
                      "\n1.020 printer>host 06 " OK "\n1.021 host>printer 06\n",
                      strings)};
    std::ostringstream out;
    write_page(out, page);
    const std::string html = out.str();
    EXPECT_NE(html.find("<html lang=en data-exchanges=\"1\" data-failed-sends=\"0\" data-naks=\"1\" "
                        "data-frames-host=\"2\" data-frames-printer=\"1\">"),
              std::string::npos)
        << html.substr(0, 300);
    // Nothing from outside the file: no URL the browser would fetch.
    for (const char* outside : {"http:", "https:", "src=", "href=\"http", "@import"})
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
}

// The program: runs it with a shell that folds standard error into the output.
kovra::test::ProcessResult timeline(const WorkDir& dir, const std::string& args) {
    // args goes into the command unquoted so that the shell splits it into words; a file name with
    // spaces would fall apart. exec puts the program in the shell's place, so the status is the
    // program's own. It runs in dir, which lets the cases use bare file names.
    return run_process("/bin/sh", {"-c", "exec \"$0\" " + args + " 2>&1", program_path("trace_timeline")},
                       dir.path());
}

TEST(TimelineProgram, RefusesWhatIsNotATraceAndSaysWhy) {
    WorkDir dir;
    dir.write_file("empty.log", "");
    dir.write_file("notes.txt", "hello\nworld\n");
    dir.write_file("broken.log", "$ prompt\n1.000 [5] host>printer 06\n1.001 [5] printer>host 06 G6\n");
    // Two processes, so that the message for an unknown --pid has a list to show, and both at
    // 1.000, so that --from 5 leaves nothing.
    dir.write_file("two.log", "1.000 [4711] host>printer 06\n1.000 [4712] host>printer 06\n");
    struct Case {
        std::string args;
        int status;
        std::string out;
    };
    // Status 2 stands for wrong arguments or unusable content, 1 for a file that cannot be opened
    // for reading or writing. The whole output is compared, so rewording a message means changing
    // it here too.
    const std::vector<Case> cases = {
        {"empty.log", 2, "trace_timeline: empty.log: the file is empty; not a trace\n"},
        {"notes.txt", 2, "trace_timeline: notes.txt:2: end of the file without a single trace line; not a trace\n"},
        {"broken.log", 2, "trace_timeline: broken.log:3: not a trace line: '1.001 [5] printer>host 06 G6'\n"},
        {"two.log --pid 99", 2,
         "trace_timeline: two.log: no line of process 99; it holds the lines of processes 4711, 4712\n"},
        {"two.log --from 5", 2, "trace_timeline: two.log: no line between --from and --to\n"},
        {"missing.log", 1, "trace_timeline: cannot read missing.log: No such file or directory\n"},
        {"two.log -o no/such/dir.html", 1, "trace_timeline: cannot write no/such/dir.html: No such file or directory\n"},
        {"", 2, "trace_timeline: no trace file given\nTry 'trace_timeline --help'.\n"},
        {"two.log --pid x", 2, "trace_timeline: --pid needs a process id above 0, not 'x'\nTry 'trace_timeline --help'.\n"},
        {"two.log --from 9 --to 8", 2, "trace_timeline: --from comes after --to\nTry 'trace_timeline --help'.\n"},
        {"--version", 0, "trace_timeline (libkovra) " + version_text() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto r = timeline(dir, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
    // Help wins over the file argument: the missing file causes no error.
    const auto help = timeline(dir, "--help no-such-file");
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: trace_timeline TRACE")) << help.out;
}

TEST(TimelineProgram, WritesThePageBesideTheTraceOrWhereTold) {
    WorkDir dir;
    // Process 4712 gets no answer, yet its send still counts as an exchange, so the whole file
    // gives 2 and --pid 4712 alone gives 1.
    dir.write_file("day.log", "1.000 [4711] host>printer " HELLO "\n1.000 [4712] host>printer " OK
                              "\n1.001 [4711] printer>host 06\n");
    struct Case {
        std::string args;
        std::string page;
        const char* exchanges;
    };
    // Without -o the page takes the trace's name with .html in place of .log.
    for (const auto& c : {Case{"day.log", "day.html", "data-exchanges=\"2\""},
                          Case{"day.log -o one.html --pid 4712", "one.html", "data-exchanges=\"1\""}}) {
        SCOPED_TRACE(c.args);
        const auto r = timeline(dir, c.args);
        EXPECT_EQ(r.status, 0) << r.out;
        // Success is silent on both output streams, as timeline() joins them.
        EXPECT_EQ(r.out, "");
        std::string html;
        ASSERT_TRUE(dir.read_file(c.page, html));
        EXPECT_NE(html.find(c.exchanges), std::string::npos);
    }
}

}  // namespace
