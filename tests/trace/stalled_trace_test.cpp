// SPDX-License-Identifier: MIT
// A trace nobody drains never holds up the link: a FIFO without a reader,
// a reader that stopped reading, a terminal nobody reads (a paused one).
// The link works, teardown returns within 100 ms, and the lines that could
// not go out are counted in the next line that does.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "kovra.h"
#include "line_bytes.h"
#include "printer_run.h"
#include "pty.h"
#include "stderr_to.h"
#include "base/unique_fd.h"
#include "work_dir.h"

namespace {

using kovra::test::StderrTo;

using namespace std::chrono_literals;
using kovra::UniqueFd;
using kovra::test::Bytes;
using kovra::test::PrinterRun;
using kovra::test::WorkDir;

constexpr auto kTeardownLimit = 100ms;

// Sends each payload and fetches its echo: whether every one came back.
bool echoed(int count, size_t size) {
    for (int i = 0; i < count; ++i) {
        Bytes p(size, static_cast<unsigned char>('A' + i % 26));
        if (KOVRA_EnviarDados(p.data(), static_cast<int>(p.size())) != 1) return false;
        unsigned char buf[LINK_BUFFER_SIZE];
        const int n = KOVRA_ObterRetorno(buf, sizeof buf, 5);
        if (Bytes(buf, buf + (n > 0 ? n : 0)) != p) return false;
    }
    return true;
}

std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return out;  // EAGAIN: all there is for now
    }
}

TEST(StalledTrace, AFifoWithoutAReaderDoesNotHoldUpSetUp) {
    WorkDir dir;
    const std::string fifo = dir.path() + "/trace.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    PrinterRun printer(dir.path(), "vp.tty", {"--reply", "echo"});
    setenv("KOVRA_TRACE", fifo.c_str(), 1);
    ASSERT_EQ(KOVRA_ConfigurarPorta(printer.link().c_str(), 9600, nullptr), 1) << KOVRA_UltimoErro();
    unsetenv("KOVRA_TRACE");
    EXPECT_TRUE(echoed(3, 10));
    KOVRA_DestruirInterface();
}

// Where the trace goes, and the test's end of it: read from `drain`.
struct Output {
    const char* what;
    // Points KOVRA_TRACE at the output and sets the instance up; the
    // descriptor to read the trace from.
    std::function<UniqueFd(const std::string& dir, const std::string& device)> set_up;
};

TEST(StalledTrace, AReaderThatStopsReadingLosesLinesButNeverTheLink) {
    const std::vector<Output> outputs = {
        {"a FIFO whose reader stalls",
         [](const std::string& dir, const std::string& device) {
             const std::string fifo = dir + "/trace.fifo";
             if (mkfifo(fifo.c_str(), 0600) != 0) return UniqueFd();
             UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
             setenv("KOVRA_TRACE", fifo.c_str(), 1);
             if (KOVRA_ConfigurarPorta(device.c_str(), 9600, nullptr) != 1) return UniqueFd();
             return reader;
         }},
        {"standard error on a terminal nobody reads",
         [](const std::string&, const std::string& device) {
             static kovra::test::Pty terminal;  // lives as long as the test program
             UniqueFd slave(::open(terminal.slave_path().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
             setenv("KOVRA_TRACE", "-", 1);
             StderrTo redirect(slave.get());
             if (KOVRA_ConfigurarPorta(device.c_str(), 9600, nullptr) != 1) return UniqueFd();
             const int flags = fcntl(terminal.master(), F_GETFL);
             fcntl(terminal.master(), F_SETFL, flags | O_NONBLOCK);
             return UniqueFd(dup(terminal.master()));
         }},
    };
    for (const auto& output : outputs) {
        SCOPED_TRACE(output.what);
        WorkDir dir;
        PrinterRun printer(dir.path(), "vp.tty", {"--reply", "echo"});
        const UniqueFd reader = output.set_up(dir.path(), printer.link());
        unsetenv("KOVRA_TRACE");
        ASSERT_TRUE(reader) << KOVRA_UltimoErro();

        // Nobody reads: the output fills up (a FIFO holds 64 KiB, a
        // terminal less), and the exchanges go on regardless.
        EXPECT_TRUE(echoed(40, 600));
        // The reader comes back: the next line says what it missed.
        std::string seen = read_all(reader.get());
        EXPECT_TRUE(echoed(1, 5));
        for (int i = 0; i < 100 && seen.find(" trace lines dropped") == std::string::npos; ++i) {
            std::this_thread::sleep_for(10ms);
            seen += read_all(reader.get());
        }
        EXPECT_NE(seen.find(" trace lines dropped: the trace output did not take them at once"),
                  std::string::npos);

        // Stalled again, then teardown: within its limit.
        EXPECT_TRUE(echoed(40, 600));
        const auto before = std::chrono::steady_clock::now();
        KOVRA_DestruirInterface();
        EXPECT_LE(std::chrono::steady_clock::now() - before, kTeardownLimit);
    }
}

}  // namespace
