// virtual_printer --replay against a host that plays its part by hand:
// it follows the recording, says where the host departs from it, keeps the
// printer's recorded timing, and refuses a file that is not a trace.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "host_line.h"
#include "kovra.h"
#include "printer_run.h"
#include "process.h"
#include "work_dir.h"

namespace {

using namespace std::chrono_literals;
using kovra::test::Bytes;
using kovra::test::frame_of;
using kovra::test::hex;
using kovra::test::HostLine;
using kovra::test::PrinterRun;
using kovra::test::WorkDir;

const Bytes kProbe{0x02, 0x2A, 0x34, 0x36, 0x03, 0x99};
const Bytes kAck{KOVRA_ACK};
const Bytes kHello = frame_of({'H', 'E', 'L', 'L', 'O'});
const Bytes kOk = frame_of({'O', 'K'});
const Bytes kStatus = frame_of({'S', 'T'});  // the printer's own, unasked
constexpr auto kWait = 3000ms;   // for something that must come
constexpr auto kQuiet = 200ms;   // for something that must not

std::string line(const char* stamp, const char* direction, const Bytes& bytes) {
    return std::string(stamp) + " " + direction + " " + hex(bytes) + "\n";
}

// The probe, HELLO answered with ACK and OK, and a status frame the printer
// sends by itself 300 ms after the host took OK.
std::string session() {
    return "0.050 -- port opened vp.tty at 9600 baud\n" +  // line 1
           line("0.100", "host>printer", kProbe) +          // line 2, host event 1
           line("0.100", "printer>host", kAck) +
           line("0.200", "host>printer", kHello) +          // line 4, host event 2
           line("0.200", "printer>host", kAck) +
           line("0.201", "printer>host", kOk) +
           line("0.210", "host>printer", kAck) +            // host event 3
           line("0.510", "printer>host", kStatus) +
           line("0.520", "host>printer", kAck);             // host event 4
}

TEST(Replay, PlaysThePrinterToTheEndOfTheRecording) {
    WorkDir dir;
    dir.write_file("session.log", session());
    PrinterRun printer(dir.path(), "vp.tty", {"--replay", "session.log", "--trace"});
    HostLine host(printer.link());
    host.write(kProbe);
    EXPECT_EQ(host.read(1, kWait), kAck);
    host.write(kHello);
    EXPECT_EQ(host.read(1 + kOk.size(), kWait), (Bytes{KOVRA_ACK, 0x02, 'O', 'K', 0x03, 0x9F}));
    host.write(kAck);
    // Nothing asks for it: the status frame comes by itself.
    EXPECT_EQ(host.read_frame(kWait), kStatus);
    host.write(kAck);
    EXPECT_EQ(printer.wait(kWait), 0) << printer.errors();
    EXPECT_NE(printer.errors().find("-- end of the recording"), std::string::npos) << printer.errors();
}

TEST(Replay, ADepartureNamesTheEventAndBothFrames) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        Bytes answer;                 // to the departing frame
        std::optional<int> status;    // right after it
        const char* then;
    };
    const std::vector<Case> cases = {
        {"by default it answers ACK from there on", {}, kAck, std::nullopt,
         "answering like --answer ack from here on"},
        {"--strict ends with status 3", {"--strict"}, {}, 3, "ending (--strict)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WorkDir dir;
        dir.write_file("session.log", session());
        std::vector<std::string> args{"--replay", "session.log"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        PrinterRun printer(dir.path(), "vp.tty", args);
        HostLine host(printer.link());
        host.write(kProbe);
        EXPECT_EQ(host.read(1, kWait), kAck);
        host.write(frame_of({'H', 'E', 'L', 'L', 'P'}));
        EXPECT_EQ(c.answer.empty() ? host.drain(kQuiet) : host.read(c.answer.size(), kWait), c.answer);
        EXPECT_EQ(printer.wait(c.status ? kWait : kQuiet), c.status);
        EXPECT_NE(printer.errors().find(
                      "virtual_printer: replay departs from the recording at host event 2 (line 4): "
                      "the recording has frame[48 45 4C 4C 4F] from the host, but "
                      "frame[48 45 4C 4C 50] came; " +
                      std::string(c.then) + "\n"),
                  std::string::npos)
            << printer.errors();
        if (!c.status) {
            // Off the recording: every frame gets ACK and nothing else.
            host.write(kHello);
            EXPECT_EQ(host.read(1, kWait), kAck);
            EXPECT_TRUE(host.drain(kQuiet).empty());
        }
    }
}

TEST(Replay, ThenAckServesOnAfterTheRecording) {
    WorkDir dir;
    dir.write_file("short.log", line("0.100", "host>printer", kProbe) + line("0.100", "printer>host", kAck));
    PrinterRun printer(dir.path(), "vp.tty", {"--replay", "short.log", "--then-ack"});
    HostLine host(printer.link());
    host.write(kProbe);
    EXPECT_EQ(host.read(1, kWait), kAck);
    host.write(kHello);
    EXPECT_EQ(host.read(1, kWait), kAck);
    EXPECT_TRUE(host.drain(kQuiet).empty());
    EXPECT_EQ(printer.wait(0ms), std::nullopt);
}

TEST(Replay, KeepsTheRecordedGapsUpToMaxGap) {
    // OK came 800 ms after the ACK in the recording.
    const std::string slow = line("0.100", "host>printer", kHello) + line("0.100", "printer>host", kAck) +
                             line("0.900", "printer>host", kOk) + line("0.910", "host>printer", kAck);
    struct Case {
        const char* what;
        std::vector<std::string> options;
        bool in_time;  // OK within 600 ms of the ACK
    };
    for (const auto& c : std::vector<Case>{{"kept", {}, false}, {"capped", {"--max-gap", "50"}, true}}) {
        SCOPED_TRACE(c.what);
        WorkDir dir;
        dir.write_file("slow.log", slow);
        std::vector<std::string> args{"--replay", "slow.log"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        PrinterRun printer(dir.path(), "vp.tty", args);
        HostLine host(printer.link());
        host.write(kHello);
        EXPECT_EQ(host.read(1, kWait), kAck);
        EXPECT_EQ(host.read_frame(600ms) == kOk, c.in_time);
        if (!c.in_time) {
            EXPECT_EQ(host.read_frame(kWait), kOk);
        }
    }
}

TEST(Replay, RefusesAFileThatIsNotATrace) {
    WorkDir dir;
    dir.write_file("notes.txt", "shopping list\nmilk\n");
    dir.write_file("broken.log", session() + "0.600 printer>host 06 0\n");
    struct Case {
        const char* file;
        const char* message;
    };
    for (const auto& c : {Case{"notes.txt", "virtual_printer: notes.txt:2: end of the file without a single "
                                            "trace line; not a trace\n"},
                          Case{"broken.log", "virtual_printer: broken.log:10: not a trace line: "
                                             "'0.600 printer>host 06 0'\n"}}) {
        SCOPED_TRACE(c.file);
        const auto r = kovra::test::run_process(
            "/bin/sh", {"-c", "exec \"$0\" --replay \"$1\" 2>&1", kovra::test::program_path("virtual_printer"),
                        c.file},
            dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, c.message);
    }
}

}  // namespace
