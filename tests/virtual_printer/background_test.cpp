// SPDX-License-Identifier: MIT
// virtual_printer --background, as scripts use it: it returns once the
// printer serves, so the next command can use the link at once; and the
// printer forgets a host that closed the line, so the next one's first
// reply is its own.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "emulator_test.h"

namespace {

using namespace kovra::test::emulator;

// Whether `pid` still runs (a zombie that nobody reaped yet has ended).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// Ends the background printer `pid` and waits until it is gone.
void end_printer(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 300 && running(pid); ++i) std::this_thread::sleep_for(10ms);
}

struct Background {
    std::string path;
    pid_t pid = -1;
};

// Runs virtual_printer --background with `args` in `dir`.
std::pair<kovra::test::ProcessResult, Background> start(const std::string& dir,
                                                        std::vector<std::string> args) {
    args.push_back("--background");
    const auto r = kovra::test::run_process(kovra::test::program_path("virtual_printer"), args, dir, 10s);
    Background b;
    const size_t nl = r.out.find('\n');
    if (r.status == 0 && nl != std::string::npos) {
        b.path = r.out.substr(0, nl);
        b.pid = static_cast<pid_t>(std::stol(r.out.substr(nl + 1)));
    }
    return {r, b};
}

TEST(Background, ReturnsOnceThePrinterServesAndLeavesItRunning) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        WorkDir dir;
        const auto [r, b] = start(dir.path(), {"--link", "vp.tty", "--reply", "echo"});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_FALSE(r.timed_out) << "the printer kept the caller's standard output open";
        ASSERT_GT(b.pid, 0) << r.out;
        EXPECT_TRUE(b.path.starts_with("/dev/pts/")) << r.out;
        // No waiting: the link is there and the printer answers.
        ASSERT_TRUE(exists(dir.path() + "/vp.tty"));
        {
            HostLine host(dir.path() + "/vp.tty");
            const Bytes hello = frame_of({'H', 'I'});
            host.write(hello);
            Bytes expected{KOVRA_ACK};
            expected.insert(expected.end(), hello.begin(), hello.end());
            EXPECT_EQ(host.read(expected.size(), 2s), expected);
            host.write(Bytes{KOVRA_ACK});
        }
        // A second printer on the same link is refused, in the background too.
        const auto [second, none] = start(dir.path(), {"--link", "vp.tty"});
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.out, "");
        end_printer(b.pid);
        EXPECT_FALSE(running(b.pid));
        EXPECT_FALSE(exists(dir.path() + "/vp.tty"));
    }
}

// Each instance sends and tears down without waiting for the reply; the
// next instance, on the same line, gets its own reply first.
TEST(Background, TheNextHostsFirstReplyIsItsOwn) {
    WorkDir dir;
    const auto [r, b] = start(dir.path(), {"--link", "vp.tty", "--reply", "echo"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string link = dir.path() + "/vp.tty";
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const std::string old_one = "OLD" + std::to_string(i), new_one = "NEW" + std::to_string(i);
        ASSERT_EQ(KOVRA_ConfigurarPorta(link.c_str(), 9600, nullptr), 1) << KOVRA_UltimoErro();
        EXPECT_EQ(KOVRA_EnviarComando(old_one.c_str()), 1);
        KOVRA_DestruirInterface();
        // The next process starts a moment later.
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(KOVRA_ConfigurarPorta(link.c_str(), 9600, nullptr), 1) << KOVRA_UltimoErro();
        EXPECT_EQ(KOVRA_EnviarComando(new_one.c_str()), 1);
        unsigned char buf[LINK_BUFFER_SIZE];
        const int n = KOVRA_ObterRetorno(buf, sizeof buf, 3);
        EXPECT_EQ(std::string(buf, buf + (n > 0 ? n : 0)), new_one);
        KOVRA_DestruirInterface();
    }
    end_printer(b.pid);
}

}  // namespace
