// SPDX-License-Identifier: MIT
// The virtual_printer program as scripts use it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "emulator_test.h"
#include "resources.h"

namespace {

using namespace kovra::test::emulator;
using kovra::test::program_path;
using kovra::test::run_process;
using kovra::test::RunningProcess;

// readlink writes no terminating zero, so the string is built from the returned length. A path
// that is missing or not a symlink gives an empty string, which then fails the comparison with a
// slave path.
std::string link_target(const std::string& link) {
    char buf[256];
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n < 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

// Follows one printer through its whole life: start, first line of output, link, one answered
// probe, SIGTERM, and no trace left in the directory.
TEST(VirtualPrinterProgram, PrintsTheSlaveFirstLinksItAndCleansUpOnSigterm) {
    WorkDir dir;
    const std::string link = dir.path() + "/printer";
    RunningProcess vp(program_path("virtual_printer"), {"--link", link});
    const std::string out = vp.read_until("\n", 5s);
    ASSERT_NE(out.find('\n'), std::string::npos) << out;
    const std::string slave = out.substr(0, out.find('\n'));
    // rfind with position 0 can match only at the front, so this is a prefix test.
    EXPECT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
    // Checked without a wait: the link has to be in place by the time the line with the slave's
    // path can be read.
    EXPECT_EQ(link_target(link), slave);

    HostLine host(link);
    host.write(kProbe);
    EXPECT_EQ(host.read(1, 2s), (Bytes{0x06}));

    vp.stop();  // SIGTERM
    EXPECT_FALSE(exists(link));
    // The lock file sits beside the link under the same name plus ".lock", and has to go with it.
    EXPECT_FALSE(exists(link + ".lock"));
}

TEST(VirtualPrinterProgram, ExitAfterEndsWithStatusZero) {
    WorkDir dir;
    const std::string link = dir.path() + "/printer";
    // run_process returns only when the program has ended, so it runs on another thread while this
    // one plays the host.
    auto done = std::async(std::launch::async, [&] {
        return run_process(program_path("virtual_printer"), {"--exit-after", "1", "--link", link},
                           "", 10s);
    });
    // Polls for up to 2 s (100 times 20 ms), as the program's output is not available before it
    // ends.
    for (int i = 0; i < 100 && !exists(link); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(exists(link));
    {
        // The block closes the line before done.get(), so the program has had both its one probe
        // and the host's departure by the time its end is awaited.
        HostLine host(link);
        host.write(kProbe);
        EXPECT_EQ(host.read(1, 2s), (Bytes{0x06}));
    }
    const auto result = done.get();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind("/dev/pts/", 0), 0u);
    EXPECT_FALSE(exists(link));
}

TEST(VirtualPrinterProgram, WrongOptionsGiveStatusTwoAndSayWhy) {
    // Each case pairs the arguments with a word the message must contain: the bad value or option
    // itself, or, in the last case, the option that is missing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--bogus", "--bogus"},
        {"--answer maybe", "maybe"},
        {"--speed 12345", "12345"},
        {"--reply 2A3", "2A3"},
        {"--exit-after 0", "0"},
        {"--chaos 1 --chaos-rates bogus=0.5", "bogus"},
        {"--chaos-rates nak=0.5", "--chaos SEED"},
    };
    for (const auto& [args, named] : cases) {
        SCOPED_TRACE(args);
        // stderr joins stdout so that the message can be read.
        const auto r = run_process("/bin/sh", {"-c", "exec \"$0\" " + args + " 2>&1",
                                               program_path("virtual_printer")});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.out.find("virtual_printer: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(named), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("--help"), std::string::npos) << r.out;
    }
}

// Looks for plain substrings, so the list can hold values such as "nak:N" and "truncate" beside
// the options. An option added to the program has to be added here by hand to be covered.
TEST(VirtualPrinterProgram, HelpNamesEveryOption) {
    const auto r = run_process(program_path("virtual_printer"), {"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* option : {"--answer", "nak:N", "silent", "--reply", "echo", "--compress",
                               "--speed", "--exit-after", "--link", "--trace", "--reply-timeout",
                               "--chaos", "--chaos-rates", "back_to_back", "truncate", "--replay",
                               "--max-gap", "--strict", "--then-ack"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

// With the nak rate at 1 the test counts on its single probe being refused: 0x15 comes back where
// the other tests get 0x06.
TEST(VirtualPrinterProgram, ChaosFaultsShowInTheTrace) {
    WorkDir dir;
    const std::string link = dir.path() + "/printer";
    // The trace goes to stderr, which joins stdout here.
    auto done = std::async(std::launch::async, [&] {
        return run_process("/bin/sh",
                           {"-c", "exec \"$0\" --chaos 4 --chaos-rates nak=1 --exit-after 1 "
                                  "--trace --link \"$1\" 2>&1",
                            program_path("virtual_printer"), link},
                           "", 10s);
    });
    for (int i = 0; i < 100 && !exists(link); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(exists(link));
    {
        HostLine host(link);
        host.write(kProbe);
        EXPECT_EQ(host.read(1, 2s), (Bytes{0x15}));
    }
    const auto result = done.get();
    EXPECT_EQ(result.status, 0);
    // The two spaces matter: they part the bytes from their meaning, and the trace reader splits
    // the line there.
    EXPECT_NE(result.out.find("printer>host 15  NAK (chaos: nak)"), std::string::npos) << result.out;
}

// The link is given as a relative name, so the program must run in the test's directory to meet
// the file. Status 1 marks a refusal at run time, as against 2 for wrong options. The file must
// keep its contents, and no lock may stay behind.
TEST(VirtualPrinterProgram, LeavesAFileThatIsNotALinkAlone) {
    WorkDir dir;
    dir.write_file("taken", "x");
    const auto r = run_process("/bin/sh", {"-c", "exec \"$0\" --link taken 2>&1",
                                           program_path("virtual_printer")}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("not a symlink"), std::string::npos) << r.out;
    std::string contents;
    EXPECT_TRUE(dir.read_file("taken", contents));
    EXPECT_EQ(contents, "x");
    EXPECT_FALSE(exists(dir.path() + "/taken.lock"));
}

TEST(VirtualPrinterProgram, ASecondPrinterOnTheSameLinkIsRefused) {
    WorkDir dir;
    const std::string link = dir.path() + "/printer";
    RunningProcess first(program_path("virtual_printer"), {"--link", link});
    // Waiting for the first printer's line settles who holds the link. Started together, either of
    // the two could win.
    const std::string out = first.read_until("\n", 5s);
    ASSERT_NE(out.find('\n'), std::string::npos) << out;
    const std::string slave = out.substr(0, out.find('\n'));

    const auto second = run_process("/bin/sh", {"-c", "exec \"$0\" --link \"$1\" 2>&1",
                                                program_path("virtual_printer"), link});
    EXPECT_EQ(second.status, 1);
    // Compares the whole output, both streams joined, so it also shows that the refused printer
    // printed no slave path. The process named must be the first one.
    EXPECT_EQ(second.out, "virtual_printer: " + link +
                              " is held by another running virtual_printer (process " +
                              std::to_string(first.pid()) + ")\n");
    // The first one keeps its link and serves on.
    EXPECT_EQ(link_target(link), slave);
    HostLine host(link);
    host.write(kProbe);
    EXPECT_EQ(host.read(1, 2s), (Bytes{0x06}));
}

// A script that stops a printer and starts the next on the same link at
// once: the new one waits for the old one on its way out. The old one is
// held stopped with its SIGTERM pending until the new one waits for it.
TEST(VirtualPrinterProgram, ASecondPrinterWaitsForOneOnItsWayOut) {
    WorkDir dir;
    const std::string link = dir.path() + "/printer";
    RunningProcess first(program_path("virtual_printer"), {"--link", link});
    ASSERT_NE(first.read_until("\n", 5s).find('\n'), std::string::npos);
    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
    // Stopped before the SIGTERM comes, so that it stays pending: a printer
    // that took it first (a sanitizer's runtime takes it and hands it on
    // later) would be stopped with no sign of leaving.
    ASSERT_TRUE(kovra::test::wait_until_stopped(first.pid()));
    // A stopped process does not act on SIGTERM until it is continued, so the first printer still
    // holds the link while the signal already shows as pending.
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);

    RunningProcess second(program_path("virtual_printer"), {"--link", link});
    // Asleep between its tries at the lock: with the lock file open (a
    // sleep before that, a sanitizer's runtime starting say, is not it).
    const auto has_lock_file_open = [&] {
        // The entries here are symlinks to the open files. With the error code, a directory that
        // cannot be opened gives no entries and a descriptor closed meanwhile gives an empty path,
        // instead of an exception.
        std::error_code error;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(second.pid()) + "/fd", error))
            if (std::filesystem::read_symlink(fd.path(), error) == link + ".lock") return true;
        return false;
    };
    bool waiting = false;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!waiting && std::chrono::steady_clock::now() < give_up) {
        // The kernel puts the number of the system call a blocked process is in at the front of
        // this file. For a running process it holds a word instead, so the extraction fails and
        // the loop tries again. Either sleep call counts, since which one is used depends on the C
        // library.
        std::ifstream in("/proc/" + std::to_string(second.pid()) + "/syscall");
        long number = -1;
        waiting = in >> number && (number == SYS_clock_nanosleep || number == SYS_nanosleep) && has_lock_file_open();
        if (!waiting) std::this_thread::sleep_for(1ms);
    }
    // Not an ASSERT: that would leave the test here, before the SIGCONT below, with the first
    // printer still stopped.
    EXPECT_TRUE(waiting);
    // Now the pending SIGTERM takes effect. The second printer's first line can be awaited only
    // after this, since it waits for the first one to leave.
    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    const std::string out = second.read_until("\n", 10s);
    ASSERT_NE(out.find('\n'), std::string::npos) << out;
    EXPECT_EQ(link_target(link), out.substr(0, out.find('\n')));
    HostLine host(link);
    host.write(kProbe);
    EXPECT_EQ(host.read(1, 2s), (Bytes{0x06}));
}

// SIGKILL cannot be caught, so the killed printer has no chance to remove anything. The next one
// must tell a lock file merely left behind from one held by a running printer, which it has to
// respect.
TEST(VirtualPrinterProgram, TakesOverTheLinkOfAKilledPrinter) {
    WorkDir dir;
    const std::string link = dir.path() + "/printer";
    {
        RunningProcess killed(program_path("virtual_printer"), {"--link", link});
        ASSERT_NE(killed.read_until("\n", 5s).find('\n'), std::string::npos);
        ::kill(killed.pid(), SIGKILL);
        killed.stop();
    }
    // Makes sure the leftovers are really there; without them the start below would be an ordinary
    // one and prove nothing.
    ASSERT_TRUE(exists(link));
    ASSERT_TRUE(exists(link + ".lock"));

    RunningProcess next(program_path("virtual_printer"), {"--link", link});
    const std::string out = next.read_until("\n", 5s);
    ASSERT_NE(out.find('\n'), std::string::npos) << out;
    EXPECT_EQ(link_target(link), out.substr(0, out.find('\n')));
    HostLine host(link);
    host.write(kProbe);
    EXPECT_EQ(host.read(1, 2s), (Bytes{0x06}));
    next.stop();
    // The new printer removes the link and the lock on its way out although it found both already
    // there.
    EXPECT_FALSE(exists(link));
    EXPECT_FALSE(exists(link + ".lock"));
}

}  // namespace
