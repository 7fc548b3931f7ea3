// SPDX-License-Identifier: MIT
// Threads of one application calling the library at the same time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <future>

#include "calling_patterns.h"
#include "resources.h"
#include "work_dir.h"

namespace kovra::test {
namespace {

// Teardown and the calls it ends take well under 100 ms; the median of a few
// rounds is held to that, and every round to a bound that a loaded CI
// machine's scheduling cannot reach but a call left waiting would.
constexpr long long kPromptly = 100;
constexpr long long kNeverLonger = 1000;

long long median(std::vector<long long> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

TEST(Threads, TeardownEndsAWaitingSendAndFetchPromptly) {
    Pty pty;
    ScriptedPrinter printer(pty.master(), always(Answer::Silent));
    std::vector<long long> teardown, ended;
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(KOVRA_ConfigurarPorta(pty.slave_path().c_str(), 9600, nullptr), 1);
        struct Outcome {
            int result;
            int error;
            Clock::time_point at;
        };
        std::atomic<pid_t> sender{0}, fetcher{0};
        auto send = std::async(std::launch::async, [&] {
            sender = gettid();
            const int r = KOVRA_EnviarComando("waits for an answer that never comes");
            return Outcome{r, errno, Clock::now()};
        });
        auto fetch = std::async(std::launch::async, [&] {
            fetcher = gettid();
            unsigned char buf[64];
            const int r = KOVRA_ObterRetorno(buf, sizeof buf, 10);
            return Outcome{r, errno, Clock::now()};
        });
        // Both wait inside their call.
        while (sender.load() == 0 || fetcher.load() == 0) std::this_thread::yield();
        EXPECT_TRUE(wait_until_asleep(sender.load()));
        EXPECT_TRUE(wait_until_asleep(fetcher.load()));
        const auto torn = Clock::now();
        teardown.push_back(elapsed_ms([] { KOVRA_DestruirInterface(); }));
        for (auto* f : {&send, &fetch}) {
            const Outcome o = f->get();
            EXPECT_EQ(o.result, 0);
            EXPECT_EQ(o.error, ECANCELED);
            ended.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(o.at - torn).count());
        }
        EXPECT_EQ(main_data, nullptr);
    }
    EXPECT_LE(median(teardown), kPromptly);
    EXPECT_LE(median(ended), kPromptly);
    EXPECT_LE(*std::max_element(teardown.begin(), teardown.end()), kNeverLonger);
    EXPECT_LE(*std::max_element(ended.begin(), ended.end()), kNeverLonger);
}

TEST(Threads, RacingSetUpsOpenOneInstanceAndLeakNothing) {
    Pty pty;
    // Sanitizer runtimes start threads of their own on first use.
    ASSERT_EQ(KOVRA_ConfigurarPorta(pty.slave_path().c_str(), 9600, nullptr), 1);
    KOVRA_DestruirInterface();
    std::async(std::launch::async, [] {}).get();
    const auto fds_before = open_fds();
    const auto threads_before = thread_count();
    for (int round = 0; round < 50; ++round) {
        constexpr int kRacers = 4;
        std::barrier start(kRacers);
        std::vector<std::future<std::pair<int, int>>> racers;
        for (int i = 0; i < kRacers; ++i)
            racers.push_back(std::async(std::launch::async, [&] {
                start.arrive_and_wait();
                const int r = KOVRA_ConfigurarPorta(pty.slave_path().c_str(), 9600, nullptr);
                return std::pair{r, errno};
            }));
        int opened = 0;
        for (auto& r : racers) {
            const auto [result, error] = r.get();
            if (result == 1) {
                ++opened;
            } else {
                EXPECT_EQ(error, EALREADY);
            }
        }
        ASSERT_EQ(opened, 1) << "round " << round;
        // Two teardowns at once end it once.
        std::barrier end(2);
        auto other = std::async(std::launch::async, [&] {
            end.arrive_and_wait();
            KOVRA_DestruirInterface();
        });
        end.arrive_and_wait();
        KOVRA_DestruirInterface();
        other.get();
        ASSERT_EQ(main_data, nullptr);
    }
    EXPECT_EQ(open_fds(), fds_before);
    EXPECT_EQ(thread_count(), threads_before);
}

TEST(Threads, ConcurrentSendsTakeTurnsAndEachGetsItsOwnAnswer) {
    Pty pty;
    // Frames starting with 'N' are refused, every other one is acknowledged,
    // each after a pause that leaves room for a second frame to overlap.
    ScriptedPrinter printer(pty.master(), [](const HostFrame& f) {
        std::this_thread::sleep_for(20ms);
        return Bytes{static_cast<unsigned char>(!f.payload.empty() && f.payload[0] == 'N' ? KOVRA_NAK : KOVRA_ACK)};
    });
    ASSERT_EQ(KOVRA_ConfigurarPorta(pty.slave_path().c_str(), 115200, nullptr), 1);
    constexpr int kEach = 5;
    auto refused = std::async(std::launch::async, [] {
        int ok = 0;
        for (int i = 0; i < kEach; ++i) ok += KOVRA_EnviarComando("NAK me");
        return ok;
    });
    auto accepted = std::async(std::launch::async, [] {
        int ok = 0;
        for (int i = 0; i < kEach; ++i) ok += KOVRA_EnviarComando("ACK me");
        return ok;
    });
    EXPECT_EQ(refused.get(), 0);
    EXPECT_EQ(accepted.get(), kEach);
    KOVRA_DestruirInterface();
    EXPECT_EQ(printer.overlapping_frames(), 0);
    EXPECT_EQ(printer.payloads().size(), static_cast<size_t>(kEach * 3 + kEach));
}

struct InCallback {
    static inline std::atomic<int> fetched{-1};
    static inline unsigned char buffer[64];
    static void fetch(int length) {
        if (fetched.load() >= 0) return;
        const int n = KOVRA_ObterRetorno(buffer, sizeof buffer, 0);
        fetched = n == length ? n : -2;
        // Teardown and set-up would wait for this very thread.
        KOVRA_DestruirInterface();
        EXPECT_EQ(errno, EDEADLK);
        EXPECT_EQ(KOVRA_ConfigurarPorta("/dev/null", 9600, nullptr), 0);
        EXPECT_EQ(errno, EALREADY);
    }
};

TEST(Threads, FetchFromInsideTheCallbackFindsItsReply) {
    Pty pty;
    ASSERT_EQ(KOVRA_ConfigurarPorta(pty.slave_path().c_str(), 9600, InCallback::fetch), 1);
    pty.write_master(frame_of(text_bytes("first reply")));
    for (int i = 0; i < 200 && InCallback::fetched.load() < 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(InCallback::fetched.load(), 11);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(InCallback::buffer), 11), "first reply");
    EXPECT_NE(main_data, nullptr) << "teardown from the callback must be refused";
    KOVRA_DestruirInterface();
}

TEST(Threads, AliasFileReadersOnManyThreadsAgree) {
    // DevX is rewritten by int_read while direct access copies it
    // (ThreadSanitizer watches the two).
    WorkDir dir;
    Pty a, b;
    std::atomic<bool> stop{false};
    auto writer = std::async(std::launch::async, [&] {
        for (int i = 0; !stop; ++i) {
            dir.write_ports_ini(i % 2 ? a.slave_path() : b.slave_path());
            (void)int_read();
        }
    });
    for (int i = 0; i < 200; ++i) {
        UniqueFd fd(KOVRA_AbrirUART(4, 0));
        // The path copied is always one of the two whole paths.
        if (!fd) {
            EXPECT_TRUE(errno == ENOENT || errno == EINVAL) << KOVRA_UltimoErro();
        }
    }
    stop = true;
    writer.get();
}

}  // namespace
}  // namespace kovra::test
