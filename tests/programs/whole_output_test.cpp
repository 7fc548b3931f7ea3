// SPDX-License-Identifier: MIT
// write_whole, under which every line of the programs leaves: a signal
// without SA_RESTART keeps cutting the writes short while the reader is
// slow, on a blocking and on a non-blocking descriptor.
#include "whole_output.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace {

using kovra::UniqueFd;
using kovra::programs::write_whole;
using namespace std::chrono_literals;

void on_signal(int) {}

class WholeOutput : public testing::TestWithParam<bool> {};

TEST_P(WholeOutput, EveryByteArrivesInOrder) {
    const bool non_blocking = GetParam();
    struct sigaction action {};
    action.sa_handler = on_signal;  // no SA_RESTART, as the library's SIGIO
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);

    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const UniqueFd reader(ends[0]), writer(ends[1]);
    ASSERT_GT(::fcntl(writer.get(), F_SETPIPE_SZ, 4096), 0);
    if (non_blocking) {
        ASSERT_EQ(::fcntl(writer.get(), F_SETFL, O_NONBLOCK), 0);
    }

    std::string text;
    for (int i = 0; text.size() < 200'000; ++i) text += "line " + std::to_string(i) + "\n";

    std::atomic<bool> done{false};
    std::atomic<bool> whole{false};
    std::thread writing([&] {
        whole = write_whole(writer.get(), text);
        done = true;
    });
    const pthread_t target = writing.native_handle();
    std::thread pelting([&] {
        while (!done) {
            (void)pthread_kill(target, SIGUSR1);
            std::this_thread::sleep_for(200us);
        }
    });

    // 1 KiB at a time with pauses: the writer meets a full pipe again and again.
    std::string received;
    char buf[1024];
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (received.size() < text.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{reader.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            if (done) break;  // and nothing more on its way
            continue;
        }
        const ssize_t n = ::read(reader.get(), buf, sizeof buf);
        if (n > 0) received.append(buf, static_cast<size_t>(n));
        std::this_thread::sleep_for(100us);
    }
    writing.join();
    pelting.join();
    EXPECT_TRUE(whole);
    EXPECT_TRUE(received == text) << received.size() << " of " << text.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Descriptor, WholeOutput, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& row) {
                             return row.param ? "non_blocking" : "blocking";
                         });

TEST(WholeOutputEnd, AGoneReaderIsReported) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const UniqueFd writer(ends[1]);
    ::close(ends[0]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, nullptr), 0);
    EXPECT_FALSE(write_whole(writer.get(), "Retorno do Abrir: 3\n"));
}

}  // namespace
