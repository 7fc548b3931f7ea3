// SPDX-License-Identifier: MIT
// Where the wire trace goes: KOVRA_TRACE names a file to append to, or "-"
// for standard error; a trace that cannot be opened or written stays out of
// the way, and one that does not drain never makes the link wait.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "line_bytes.h"
#include "stderr_to.h"
#include "trace/trace_descriptor.h"
#include "trace/wire_trace.h"
#include "work_dir.h"

namespace {

using kovra::test::StderrTo;

using kovra::WireTrace;
using kovra::test::Bytes;
using kovra::test::WorkDir;

const Bytes kProbe{0x02, 0x2A, 0x34, 0x36, 0x03, 0x99};
const Bytes kAck{0x06};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// "12.345 rest" as 12345 ms and " rest"; nullopt without such a stamp.
std::optional<std::pair<long long, std::string>> split_stamp(const std::string& line) {
    const size_t dot = line.find('.');
    if (dot == 0 || dot == std::string::npos || line.size() < dot + 4) return std::nullopt;
    const std::string seconds = line.substr(0, dot), millis = line.substr(dot + 1, 3);
    auto digits = [](const std::string& t) {
        return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(seconds) || !digits(millis)) return std::nullopt;
    return std::pair{std::stoll(seconds) * 1000 + std::stoll(millis), line.substr(dot + 4)};
}

// " [PID] 2026-12-17T11:14:51.123+01:00 rest" (the wall clock only where
// `wall`) as " rest"; nullopt when the process id or the clock is not there.
std::optional<std::string> strip_pid(const std::string& rest, bool wall) {
    const std::string pid = " [" + std::to_string(getpid()) + "]";
    if (!rest.starts_with(pid)) return std::nullopt;
    std::string after = rest.substr(pid.size());
    if (!wall) return after;
    // " YYYY-MM-DDTHH:MM:SS.mmm+HH:MM"
    if (after.size() < 30 || after[0] != ' ' || after[5] != '-' || after[8] != '-' || after[11] != 'T' ||
        after[14] != ':' || after[17] != ':' || after[20] != '.' ||
        (after[24] != '+' && after[24] != '-') || after[27] != ':')
        return std::nullopt;
    return after.substr(30);
}

kovra::DescriptorTrace& as_descriptor(const std::shared_ptr<WireTrace>& trace) {
    return dynamic_cast<kovra::DescriptorTrace&>(*trace);
}

long long monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The descriptors of this process that lead to `target` ("/dev/full", a
// file's path).
std::set<int> descriptors_to(const std::string& target) {
    std::set<int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string() == target)
            out.insert(std::stoi(entry.path().filename().string()));
    }
    return out;
}

TEST(WireTraceOutput, OffUnlessNamed) {
    unsetenv("KOVRA_TRACE");
    EXPECT_EQ(WireTrace::from_environment(), nullptr);
    setenv("KOVRA_TRACE", "", 1);
    EXPECT_EQ(WireTrace::from_environment(), nullptr);
}

TEST(WireTraceOutput, AppendsWholeLinesStampedOnTheMonotonicClockWithTheProcess) {
    WorkDir dir;
    dir.write_file("trace.log", "an earlier run\n");
    ASSERT_EQ(chmod((dir.path() + "/trace.log").c_str(), 0600), 0);
    setenv("KOVRA_TRACE", (dir.path() + "/trace.log").c_str(), 1);
    const long long before = monotonic_ms();
    {
        const auto trace = WireTrace::from_environment();
        ASSERT_NE(trace, nullptr);
        trace->event("port opened /dev/pts/9 at 9600 baud");
        trace->written(kProbe);
        trace->read(kAck);
    }
    // A second set-up appends too.
    WireTrace::from_environment()->event("teardown");
    const long long after = monotonic_ms();

    std::string text;
    ASSERT_TRUE(dir.read_file("trace.log", text));
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 5u) << text;
    EXPECT_EQ(lines[0], "an earlier run");
    const std::vector<std::string> rest = {" -- port opened /dev/pts/9 at 9600 baud",
                                           " host>printer 02 2A 34 36 03 99  probe",
                                           " printer>host 06  ACK", " -- teardown"};
    // The first line of each trace names the wall clock.
    const std::vector<bool> wall = {true, false, false, true};
    for (size_t i = 0; i < rest.size(); ++i) {
        SCOPED_TRACE(lines[i + 1]);
        const auto stamped = split_stamp(lines[i + 1]);
        ASSERT_TRUE(stamped);
        EXPECT_GE(stamped->first, before);
        EXPECT_LE(stamped->first, after);
        EXPECT_EQ(strip_pid(stamped->second, wall[i]), rest[i]);
    }
}

// The trace holds every payload: its file is the owner's alone, whatever
// the umask allows.
TEST(WireTraceOutput, CreatesTheFileForItsOwnerOnly) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        WorkDir dir;
        const mode_t old = umask(mask);
        setenv("KOVRA_TRACE", (dir.path() + "/new.log").c_str(), 1);
        const auto trace = WireTrace::from_environment();
        umask(old);
        ASSERT_NE(trace, nullptr);
        struct stat st {};
        ASSERT_EQ(stat((dir.path() + "/new.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// Payloads go only into a file that is the user's own and closed to
// everyone else: never through a symbolic link (one planted in a shared
// directory), never into another user's file or one others may read. The
// user asked for a trace, so standard error says why there is none.
TEST(WireTraceOutput, OnlyIntoAFileOfTheUsersOwnThatNobodyElseMayRead) {
    struct Case {
        const char* what;
        const char* name;                                  // what KOVRA_TRACE names
        std::function<bool(const std::string& dir)> make;  // false: cannot be made here
        const char* reason;                                // on standard error; null: traced
    };
    int fifo_reader = -1;
    const auto file = [](const std::string& path, mode_t mode) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
        return fd >= 0 && close(fd) == 0 && chmod(path.c_str(), mode) == 0;
    };
    const Case cases[] = {
        {"a new file", "new.log", [](const std::string&) { return true; }, nullptr},
        {"the user's own private file", "own.log", [&](const std::string& d) { return file(d + "/own.log", 0600); },
         nullptr},
        {"readable by others", "open.log", [&](const std::string& d) { return file(d + "/open.log", 0644); },
         "group or others may read or write it (mode 0644; chmod 600 it)"},
        {"writable by the group", "group.log", [&](const std::string& d) { return file(d + "/group.log", 0620); },
         "group or others may read or write it (mode 0620; chmod 600 it)"},
        {"a FIFO others may read", "open.fifo", [&](const std::string& d) {
             // With a reader, so that it opens.
             return mkfifo((d + "/open.fifo").c_str(), 0644) == 0 && chmod((d + "/open.fifo").c_str(), 0644) == 0 &&
                    (fifo_reader = open((d + "/open.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) >= 0;
         }, "group or others may read or write it (mode 0644; chmod 600 it)"},
        {"a symbolic link to a private file", "link.log", [&](const std::string& d) {
             return file(d + "/target.log", 0600) && symlink((d + "/target.log").c_str(), (d + "/link.log").c_str()) == 0;
         }, "it is a symbolic link (name the file itself)"},
        {"another user's private file", "theirs.log", [&](const std::string& d) {
             return file(d + "/theirs.log", 0600) && chown((d + "/theirs.log").c_str(), 65534, 65534) == 0 &&
                    geteuid() != 65534;
         }, "it belongs to another user (uid 65534)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WorkDir dir;
        if (!c.make(dir.path())) {
            std::printf("skipped: %s cannot be made here (not root)\n", c.what);
            continue;
        }
        const std::string path = dir.path() + "/" + c.name;
        struct stat before {};
        const bool existed = lstat(path.c_str(), &before) == 0;
        const int err = open((dir.path() + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(err, 0);
        setenv("KOVRA_TRACE", path.c_str(), 1);
        std::shared_ptr<WireTrace> trace;
        {
            StderrTo redirect(err);
            trace = WireTrace::from_environment();
        }
        close(err);
        std::string said;
        ASSERT_TRUE(dir.read_file("stderr.txt", said));
        if (c.reason == nullptr) {
            ASSERT_NE(trace, nullptr);
            EXPECT_EQ(said, "");
            trace->event("teardown");
            trace.reset();
            std::string text;
            ASSERT_TRUE(dir.read_file(c.name, text));
            EXPECT_NE(text.find(" -- teardown"), std::string::npos);
            continue;
        }
        EXPECT_EQ(trace, nullptr);
        EXPECT_EQ(said, "libkovra: no wire trace: " + path + ": " + c.reason + "\n");
        // Nothing written into it, and its mode and owner as they were.
        struct stat after {};
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_TRUE(existed);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_size, before.st_size);
        struct stat target {};
        if (stat((dir.path() + "/target.log").c_str(), &target) == 0) {
            EXPECT_EQ(target.st_size, 0);
        }
    }
    if (fifo_reader >= 0) close(fifo_reader);
}

TEST(WireTraceOutput, DashIsStandardErrorAsItWasAtSetUp) {
    WorkDir dir;
    const int file = open((dir.path() + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    setenv("KOVRA_TRACE", "-", 1);
    std::shared_ptr<WireTrace> trace;
    {
        StderrTo redirect(file);
        trace = WireTrace::from_environment();
    }
    close(file);
    ASSERT_NE(trace, nullptr);
    // Standard error is back on the test's own; the trace still goes where
    // it pointed at set-up.
    trace->written(kAck);
    trace.reset();
    std::string text;
    ASSERT_TRUE(dir.read_file("stderr.log", text));
    EXPECT_NE(text.find(" host>printer 06  ACK\n"), std::string::npos) << text;
}

TEST(WireTraceOutput, NoTraceWhereNoFileCanBeOpened) {
    WorkDir dir;
    for (const std::string& path : {dir.path(), dir.path() + "/missing/trace.log"}) {
        SCOPED_TRACE(path);
        setenv("KOVRA_TRACE", path.c_str(), 1);
        EXPECT_EQ(WireTrace::from_environment(), nullptr);
    }
    // With standard error closed there is nothing to copy.
    setenv("KOVRA_TRACE", "-", 1);
    const int saved = dup(STDERR_FILENO);
    close(STDERR_FILENO);
    const auto trace = WireTrace::from_environment();
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(trace, nullptr);
}

// A full disk: every line is dropped and counted, nothing waits, and the
// descriptor goes with the trace.
TEST(WireTraceOutput, LinesAFullDiskRefusesAreDroppedAndCounted) {
    setenv("KOVRA_TRACE", "/dev/full", 1);
    auto trace = WireTrace::from_environment();
    ASSERT_NE(trace, nullptr);
    EXPECT_EQ(descriptors_to("/dev/full").size(), 1u);
    trace->written(kProbe);  // ENOSPC
    trace->read(kAck);
    trace->event("teardown");
    ASSERT_TRUE(as_descriptor(trace).settle(std::chrono::seconds(5)));
    // The three lines, and the notes of how many were dropped before them.
    EXPECT_EQ(as_descriptor(trace).dropped(), 3u);
    trace.reset();
    EXPECT_TRUE(descriptors_to("/dev/full").empty());
}

TEST(WireTraceOutput, APipeNobodyReadsNeitherKillsNorBlocks) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    setenv("KOVRA_TRACE", "-", 1);
    std::shared_ptr<WireTrace> trace;
    {
        StderrTo redirect(fds[1]);
        trace = WireTrace::from_environment();
    }
    close(fds[1]);
    ASSERT_NE(trace, nullptr);
    // SIGPIPE's default action would end the test process here.
    trace->event("line hung up");
    trace->event("teardown");
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(WireTraceOutput, LinesFromManyThreadsStayWhole) {
    WorkDir dir;
    setenv("KOVRA_TRACE", (dir.path() + "/trace.log").c_str(), 1);
    auto trace = WireTrace::from_environment();
    ASSERT_NE(trace, nullptr);
    const Bytes reply = kovra::test::frame_of(Bytes(400, 'R'));
    std::set<std::string> expected;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 100; ++i) expected.insert("thread " + std::to_string(t) + " event " + std::to_string(i));
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                trace->event("thread " + std::to_string(t) + " event " + std::to_string(i));
                trace->written(kAck);
            }
        });
    }
    for (int i = 0; i < 100; ++i) trace->read(reply);
    for (auto& th : threads) th.join();
    ASSERT_TRUE(as_descriptor(trace).settle(std::chrono::seconds(10)));
    EXPECT_EQ(as_descriptor(trace).dropped(), 0u);
    trace.reset();

    std::string text;
    ASSERT_TRUE(dir.read_file("trace.log", text));
    const std::string reply_line = " printer>host " + kovra::test::hex(reply) + "  frame[" +
                                   kovra::test::hex(Bytes(400, 'R')) + "]";
    std::set<std::string> events;
    for (const auto& line : lines_of(text)) {
        const auto stamped = split_stamp(line);
        ASSERT_TRUE(stamped) << line.substr(0, 120);
        const auto unstamped = strip_pid(stamped->second, false);
        ASSERT_TRUE(unstamped) << line.substr(0, 120);
        std::string rest = *unstamped;
        if (const auto first = strip_pid(stamped->second, true)) rest = *first;
        if (rest.starts_with(" -- ")) {
            events.insert(rest.substr(4));
        } else if (rest != " host>printer 06  ACK") {
            EXPECT_EQ(rest, reply_line);
        }
    }
    EXPECT_EQ(events, expected);
}

}  // namespace
