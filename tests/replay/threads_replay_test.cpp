// SPDX-License-Identifier: MIT
// A multi-threaded application recorded against a faulty printer and
// replayed: two threads take turns sending while a third fetches the
// replies as they come, so the library's answers to replies and the
// application's next frames meet the line in a different order on every
// run. The replay follows each stream on its own and gives the same send
// results and the same replies every time.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kovra.h"
#include "line_bytes.h"
#include "printer_run.h"
#include "work_dir.h"

namespace {

using namespace std::chrono_literals;
using kovra::test::Bytes;
using kovra::test::PrinterRun;
using kovra::test::WorkDir;

constexpr int kSends = 200;
constexpr int kReplays = 20;

std::mutex g_lengths_mutex;
std::vector<int> g_lengths;
void record_length(int length) {
    std::lock_guard lock(g_lengths_mutex);
    g_lengths.push_back(length);
}

// What the application saw.
struct Outcome {
    std::vector<int> results;   // of each send, in the order sent
    Bytes fetched;              // every reply byte, in the order fetched
    std::vector<int> announced; // the callback's lengths
    bool operator==(const Outcome&) const = default;
};

std::string describe(const Outcome& o) {
    std::string s = "results:";
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) on "text" + std::string.
    for (int r : o.results) {
        s += ' ';
        s += std::to_string(r);
    }
    return s + "\nfetched " + std::to_string(o.fetched.size()) + " bytes, " +
           std::to_string(o.announced.size()) + " replies announced\n";
}

Bytes command(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "CMD%d", i);
    return Bytes(text, text + std::char_traits<char>::length(text));
}

// Two senders take turns (the order of the frames is the application's),
// a third thread fetches whatever has come.
Outcome run_application(const std::string& device) {
    {
        std::lock_guard lock(g_lengths_mutex);
        g_lengths.clear();
    }
    Outcome out;
    out.results.assign(kSends, -1);
    EXPECT_EQ(KOVRA_ConfigurarPorta(device.c_str(), 115200, record_length), 1) << KOVRA_UltimoErro();

    std::mutex turn_mutex;
    std::condition_variable turn_changed;
    int next = 0;
    auto sender = [&](int parity) {
        for (;;) {
            int i;
            {
                std::unique_lock lock(turn_mutex);
                turn_changed.wait(lock, [&] { return next >= kSends || next % 2 == parity; });
                if (next >= kSends) return;
                i = next;
            }
            const Bytes p = command(i);
            out.results[static_cast<size_t>(i)] = KOVRA_EnviarDados(p.data(), static_cast<int>(p.size()));
            {
                std::lock_guard lock(turn_mutex);
                ++next;
            }
            turn_changed.notify_all();
        }
    };
    std::atomic<bool> sending{true};
    std::thread fetcher([&] {
        unsigned char buf[LINK_BUFFER_SIZE];
        for (;;) {
            const bool last_look = !sending.load();
            const int n = KOVRA_ObterRetorno(buf, sizeof buf, 0);
            if (n > 0) {
                out.fetched.insert(out.fetched.end(), buf, buf + n);
                continue;
            }
            if (last_look) return;
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread even(sender, 0), odd(sender, 1);
    even.join();
    odd.join();
    // The replies to the last sends, then quiet.
    std::this_thread::sleep_for(300ms);
    sending = false;
    fetcher.join();
    KOVRA_DestruirInterface();
    std::lock_guard lock(g_lengths_mutex);
    out.announced = g_lengths;
    return out;
}

TEST(ThreadsReplay, AThreeThreadSessionReplaysTheSameEveryTime) {
    WorkDir dir;
    const std::string recorded = dir.path() + "/field.log";
    Outcome original;
    {
        // Every fault but silence, whose 4-5 s waits only make the test long.
        PrinterRun printer(dir.path(), "field.tty",
                           {"--reply", "echo", "--chaos", "11", "--chaos-rates",
                            "nak=0.1,noise=0.05,drop=0.03,flip=0.03,truncate=0.02,dup_ack=0.05,"
                            "back_to_back=0.05,repeat=0.3,pause=0.02"});
        setenv("KOVRA_TRACE", recorded.c_str(), 1);
        original = run_application(printer.link());
        unsetenv("KOVRA_TRACE");
    }
    int ok = 0;
    for (const int r : original.results) ok += r == 1;
    ASSERT_GT(ok, kSends / 2) << describe(original);
    ASSERT_FALSE(original.fetched.empty());

    int same = 0;
    for (int run = 1; run <= kReplays; ++run) {
        SCOPED_TRACE("replay " + std::to_string(run));
        PrinterRun printer(dir.path(), "office" + std::to_string(run) + ".tty",
                           {"--replay", recorded, "--strict"});
        const Outcome again = run_application(printer.link());
        const std::string errors = printer.errors();
        EXPECT_EQ(errors.find("departs"), std::string::npos) << errors;
        EXPECT_EQ(printer.wait(0ms), std::nullopt) << errors;
        EXPECT_EQ(again.results, original.results);
        EXPECT_TRUE(again.fetched == original.fetched)
            << "original: " << describe(original) << "replayed: " << describe(again);
        EXPECT_EQ(again.announced, original.announced);
        same += again == original && errors.find("departs") == std::string::npos;
    }
    std::printf("replay: %d of %d replays gave the recorded results\n", same, kReplays);
}

}  // namespace
