// SPDX-License-Identifier: MIT
// The processes around the application: another one on the same port, a
// child made by fork, a device that goes away, an application that leaves
// replies unread.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>

#include "calling_patterns.h"
#include "process.h"
#include "resources.h"
#include "work_dir.h"

namespace kovra::test {
namespace {

TEST(Processes, APortHasOneOwnerAcrossProcesses) {
    Pty pty;
    WorkDir dir;
    dir.write_ports_ini(pty.slave_path());
    ASSERT_EQ(KOVRA_ConfigurarPorta(pty.slave_path().c_str(), 9600, nullptr), 1);
    // Another process: set-up and direct access fail at once with EBUSY.
    const int status = in_child([&] {
        const auto start = Clock::now();
        if (KOVRA_ConfigurarPorta(pty.slave_path().c_str(), 9600, nullptr) != 0 || errno != EBUSY) return 1;
        if (std::string(KOVRA_UltimoErro()) != pty.slave_path() + ": in use by another process") return 2;
        if (KOVRA_AbrirUART(4, 0) != -1 || errno != EBUSY) return 3;
        return Clock::now() - start < 1s ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
    KOVRA_DestruirInterface();
    // Free again once the owner let go.
    EXPECT_EQ(in_child([&] {
        const int fd = KOVRA_AbrirUART(4, 0);
        return fd >= 0 ? 0 : 1;
    }), 0);
}

TEST(Processes, ForkedChildLeavesTheParentsLinkRunning) {
    Pty pty;
    ScriptedPrinter printer(pty.master(), always(Answer::Ack));
    ASSERT_EQ(KOVRA_ConfigurarPorta(pty.slave_path().c_str(), 9600, nullptr), 1);
    Pty own;
    const int status = in_child([&] {
        // The parent's instance is not the child's: nothing to send on, and
        // teardown (say from an atexit handler) ends nothing of the parent's.
        if (main_data != nullptr) return 1;
        if (KOVRA_EnviarComando("child") != 0 || errno != ENOTCONN) return 2;
        KOVRA_DestruirInterface();
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
        // The child may open an instance of its own. Not under the
        // sanitizers: their allocators, unlike the C library's, may be left
        // locked by another thread in a child of a multi-threaded fork.
        if (KOVRA_ConfigurarPorta(own.slave_path().c_str(), 9600, nullptr) != 1) return 3;
        KOVRA_DestruirInterface();
#endif
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(KOVRA_EnviarComando("parent"), 1) << KOVRA_UltimoErro();
    KOVRA_DestruirInterface();
    // The child's copies of the port are gone: the port is free now.
    UniqueFd fd(::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY));
    ASSERT_TRUE(fd);
    EXPECT_EQ(flock(fd.get(), LOCK_EX | LOCK_NB), 0);
}

TEST(Processes, NonTerminalsAreRefused) {
    WorkDir dir;
    dir.write_file("typo", "");
    for (const char* path : {"/dev/null", "typo"}) {
        EXPECT_EQ(KOVRA_ConfigurarPorta(path, 9600, nullptr), 0) << path;
        EXPECT_EQ(errno, ENOTTY) << path;
        EXPECT_EQ(main_data, nullptr);
    }
    std::string contents;
    ASSERT_TRUE(dir.read_file("typo", contents));
    EXPECT_TRUE(contents.empty());
}

TEST(Processes, HangUpEndsWaitingCallsAtOnce) {
    auto pty = std::make_unique<Pty>();
    ScriptedPrinter* printer = new ScriptedPrinter(pty->master(), always(Answer::Silent));
    ASSERT_EQ(KOVRA_ConfigurarPorta(pty->slave_path().c_str(), 9600, nullptr), 1);
    std::atomic<pid_t> sender{0}, fetcher{0};
    auto send = std::async(std::launch::async, [&sender] {
        sender = gettid();
        const int r = KOVRA_EnviarComando("unplugged meanwhile");
        return std::pair{r, errno};
    });
    auto fetch = std::async(std::launch::async, [&fetcher] {
        fetcher = gettid();
        unsigned char buf[16];
        const int r = KOVRA_ObterRetorno(buf, sizeof buf, 10);
        return std::pair{r, errno};
    });
    // Both wait inside their call.
    while (sender.load() == 0 || fetcher.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(wait_until_asleep(sender.load()));
    EXPECT_TRUE(wait_until_asleep(fetcher.load()));
    const auto unplugged = Clock::now();
    delete printer;
    // The far end goes away: the fixture's own slave descriptor goes too,
    // so that the line has no other holder.
    pty.reset();
    for (auto* f : {&send, &fetch}) {
        const auto [result, error] = f->get();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(error, EIO);
    }
    EXPECT_LT(Clock::now() - unplugged, 500ms);
    EXPECT_EQ(elapsed_ms([] { EXPECT_EQ(KOVRA_EnviarComando("again"), 0); }), 0);
    EXPECT_EQ(errno, EIO);
    KOVRA_DestruirInterface();
    // A device that is back is set up as usual.
    Pty back;
    ScriptedPrinter answering(back.master(), always(Answer::Ack));
    ASSERT_EQ(KOVRA_ConfigurarPorta(back.slave_path().c_str(), 9600, nullptr), 1);
    EXPECT_EQ(KOVRA_EnviarComando("back"), 1);
    KOVRA_DestruirInterface();
}

TEST(Processes, TeardownIsPromptWhileAnotherProcessReadsTheLine) {
    Pty pty;
    std::vector<long long> took;
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(KOVRA_ConfigurarPorta(pty.slave_path().c_str(), 9600, nullptr), 1);
        // A second reader of the same line (root passes the exclusive mode)
        // takes bytes the library's receiver was told about.
        const pid_t reader = fork();
        if (reader == 0) {
            const int fd = ::open(pty.slave_path().c_str(), O_RDONLY | O_NOCTTY);
            unsigned char b;
            while (fd >= 0 && ::read(fd, &b, 1) >= 0) {
            }
            _exit(0);
        }
        for (int i = 0; i < 20; ++i) {
            pty.write_master({'x'});
            std::this_thread::sleep_for(1ms);
        }
        // A receiver left in a blocking read would wait here for a byte
        // that no longer comes.
        took.push_back(elapsed_ms([] { KOVRA_DestruirInterface(); }));
        kill(reader, SIGKILL);
        waitpid(reader, nullptr, 0);
    }
    // Well under 100 ms each; a loaded machine may stretch a few rounds.
    std::sort(took.begin(), took.end());
    EXPECT_LE(took[took.size() / 2], 100);
    EXPECT_LE(took.back(), 1000);
}

TEST(Processes, UnreadRepliesWaitInMemoryThenGetNak) {
    Pty pty;
    ScriptedPrinter printer(pty.master(), always(Answer::Ack));
    ASSERT_EQ(KOVRA_ConfigurarPorta(pty.slave_path().c_str(), 115200, nullptr), 1);
    // Replies of 1000 bytes, none fetched: about 1 MiB fits, and the line
    // is read all along, so a send still gets its ACK.
    // Reply i is 1000 copies of one letter, the next letter for the next
    // reply, so that the order of what comes out shows.
    auto letter = [](long long i) { return static_cast<unsigned char>('a' + i % 26); };
    constexpr int kReplies = 1200;
    auto flood = std::async(std::launch::async, [&] {
        for (int i = 0; i < kReplies; ++i) printer.write(frame_of(Bytes(1000, letter(i))));
    });
    EXPECT_EQ(KOVRA_EnviarComando("still answered"), 1) << KOVRA_UltimoErro();
    flood.get();
    Bytes answers;
    for (int i = 0; i < 500 && answers.size() < kReplies; ++i) {
        std::this_thread::sleep_for(10ms);
        answers = printer.host_answers();
    }
    ASSERT_EQ(answers.size(), static_cast<size_t>(kReplies));
    const auto acked = std::count(answers.begin(), answers.end(), KOVRA_ACK);
    const auto naked = std::count(answers.begin(), answers.end(), KOVRA_NAK);
    EXPECT_GT(naked, 0) << "past the bound new replies are refused";
    EXPECT_GE(acked * 1000, 1 << 20) << "at least the bound is held";
    // Every acknowledged reply comes out whole and in order.
    long long fetched = 0;
    unsigned char buf[LINK_BUFFER_SIZE];
    for (int n; (n = KOVRA_ObterRetorno(buf, sizeof buf, 0)) > 0;) {
        for (int i = 0; i < n; ++i, ++fetched) ASSERT_EQ(buf[i], letter(fetched / 1000)) << fetched;
    }
    EXPECT_EQ(fetched, acked * 1000);
    KOVRA_DestruirInterface();
}

}  // namespace
}  // namespace kovra::test
