// SPDX-License-Identifier: MIT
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
    PrinterRun printer(dir.path(), "vp.tty", {"--replay", "session.log", "--trace", "--then-end"});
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
                      "virtual_printer: replay departs from the recording at host frame 2 (line 4): "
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

// Part of a longer session: the printer serves on after the recording,
// under --strict too (what follows the recording is no departure).
TEST(Replay, ServesOnAfterTheRecordingUnlessToldToEnd) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
    };
    for (const auto& c : std::vector<Case>{{"by default", {}},
                                           {"--then-ack", {"--then-ack"}},
                                           {"--strict", {"--strict"}}}) {
        SCOPED_TRACE(c.what);
        WorkDir dir;
        dir.write_file("short.log",
                       line("0.100", "host>printer", kProbe) + line("0.100", "printer>host", kAck));
        std::vector<std::string> args{"--replay", "short.log"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        PrinterRun printer(dir.path(), "vp.tty", args);
        HostLine host(printer.link());
        host.write(kProbe);
        EXPECT_EQ(host.read(1, kWait), kAck);
        host.write(kHello);
        EXPECT_EQ(host.read(1, kWait), kAck);
        host.write(kAck);  // an answer the recording has not: past its end too
        host.write(kHello);
        EXPECT_EQ(host.read(1, kWait), kAck);
        EXPECT_TRUE(host.drain(kQuiet).empty());
        EXPECT_EQ(printer.wait(0ms), std::nullopt) << printer.errors();
    }
}

// The host's frames and its answers to replies are two streams: a host
// whose threads send the next frame before answering the reply, where the
// recording had them the other way round, still follows the recording, and
// the printer's bytes wait for what they followed there.
TEST(Replay, FramesAndAnswersAreMatchedEachInTheirOwnOrder) {
    const std::string recorded = line("0.100", "host>printer", kHello) +
                                 line("0.100", "printer>host", kAck) +
                                 line("0.101", "printer>host", kOk) +
                                 line("0.110", "host>printer", kAck) +     // the answer to OK
                                 line("0.120", "host>printer", kProbe) +   // then the next frame
                                 line("0.120", "printer>host", kAck) +
                                 line("0.200", "host>printer", kHello) +
                                 line("0.200", "printer>host", kAck);
    WorkDir dir;
    dir.write_file("two.log", recorded);
    PrinterRun printer(dir.path(), "vp.tty", {"--replay", "two.log", "--strict"});
    HostLine host(printer.link());
    host.write(kHello);
    EXPECT_EQ(host.read(1 + kOk.size(), kWait), (Bytes{KOVRA_ACK, 0x02, 'O', 'K', 0x03, 0x9F}));
    host.write(kProbe);  // before the answer to OK
    // The ACK of the probe followed the answer to OK in the recording.
    EXPECT_TRUE(host.drain(kQuiet).empty());
    host.write(kAck);
    EXPECT_EQ(host.read(1, kWait), kAck);
    host.write(kHello);
    EXPECT_EQ(host.read(1, kWait), kAck);
    EXPECT_EQ(printer.wait(kQuiet), std::nullopt) << printer.errors();
    EXPECT_EQ(printer.errors().find("departs"), std::string::npos) << printer.errors();
}

// Two processes traced into one file: each is replayed by its id, and
// without one the file is refused with the ids it holds. Lines of the
// older format, without ids, are read as before.
TEST(Replay, TakesOneProcessOutOfASharedTrace) {
    auto tagged = [](const char* stamp, const char* pid, const char* direction, const Bytes& b) {
        return std::string(stamp) + " [" + pid + "] " + direction + " " + hex(b) + "\n";
    };
    const std::string shared =
        "1.000 [4711] 2026-12-17T11:14:51.123+00:00 -- port opened vp.tty at 9600 baud\n" +
        tagged("1.010", "4711", "host>printer", kHello) +
        "1.011 [4712] 2026-12-17T11:14:51.134-03:00 -- port opened vp.tty at 9600 baud\n" +
        tagged("1.011", "4711", "printer>host", kAck) + tagged("1.012", "4712", "host>printer", kProbe) +
        tagged("1.013", "4711", "printer>host", kOk) + tagged("1.013", "4712", "printer>host", kAck);
    WorkDir dir;
    dir.write_file("shared.log", shared);
    const auto refused = kovra::test::run_process(
        "/bin/sh", {"-c", "exec \"$0\" --replay shared.log 2>&1", kovra::test::program_path("virtual_printer")},
        dir.path());
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "virtual_printer: shared.log holds the lines of 2 processes (4711, 4712); "
                           "choose one with --pid\n");
    const auto absent = kovra::test::run_process(
        "/bin/sh", {"-c", "exec \"$0\" --replay shared.log --pid 99 2>&1",
                    kovra::test::program_path("virtual_printer")},
        dir.path());
    EXPECT_EQ(absent.status, 2);
    EXPECT_EQ(absent.out, "virtual_printer: shared.log: no line of process 99; it holds the lines of "
                          "processes 4711, 4712\n");

    struct Case {
        const char* pid;
        Bytes frame;
        Bytes answer;
    };
    for (const auto& c : {Case{"4711", kHello, Bytes{KOVRA_ACK, 0x02, 'O', 'K', 0x03, 0x9F}},
                          Case{"4712", kProbe, kAck}}) {
        SCOPED_TRACE(c.pid);
        PrinterRun printer(dir.path(), "vp.tty", {"--replay", "shared.log", "--pid", c.pid, "--strict"});
        HostLine host(printer.link());
        host.write(c.frame);
        EXPECT_EQ(host.read(c.answer.size(), kWait), c.answer);
        EXPECT_TRUE(host.drain(kQuiet).empty());
        EXPECT_EQ(printer.wait(0ms), std::nullopt) << printer.errors();
    }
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
