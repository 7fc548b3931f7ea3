// SPDX-License-Identifier: MIT
// Ending the instance while the fault-injecting printer is busy on the line:
// in the middle of a reply frame (the printer pauses inside every frame), in
// the middle of a reply exchange (back-to-back, corrupted and cut replies),
// and in the middle of the printer's resending (every reply corrupted, so
// the host NAKs and the printer sends again). Many cycles with random
// timing; teardown stays prompt, nothing is called back once it returned,
// and descriptors and threads come back to where they started.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <thread>

#include "soak_support.h"
#include "work_dir.h"

namespace kovra::soak {
namespace {

constexpr auto kTeardownBound = 100ms;
constexpr auto kSendBound = 15s;
constexpr auto kReplyTimeout = 30ms;

// Waits until the printer's log has not grown for a while: whatever it had
// in flight is answered or given up.
void wait_until_idle(const vp::VirtualPrinter& printer) {
    size_t seen = printer.event_count();
    for (auto still = Clock::now(); Clock::now() - still < 2 * kReplyTimeout;) {
        std::this_thread::sleep_for(5ms);
        if (const size_t n = printer.event_count(); n != seen) {
            seen = n;
            still = Clock::now();
        }
    }
}

struct Phase {
    const char* name;
    vp::ChaosRates rates;
    std::chrono::milliseconds min_pause, max_pause;
    int max_delay_us;  // teardown comes 0 to this long after the last send
};

std::vector<Phase> phases() {
    vp::ChaosRates mid_frame{};
    mid_frame.pause = 1.0;
    mid_frame.repeat = 0.5;

    vp::ChaosRates mid_reply{};
    mid_reply.nak = 0.2;
    mid_reply.noise = 0.3;
    mid_reply.flip = 0.15;
    mid_reply.drop = 0.15;
    mid_reply.truncate = 0.1;
    mid_reply.dup_ack = 0.2;
    mid_reply.back_to_back = 0.4;
    mid_reply.repeat = 0.5;
    mid_reply.pause = 0.3;

    vp::ChaosRates mid_resend{};
    mid_resend.flip = 0.5;
    mid_resend.drop = 0.5;
    mid_resend.pause = 0.5;
    return {{"mid-frame", mid_frame, 20ms, 60ms, 15000},
            {"mid-reply", mid_reply, 2ms, 20ms, 15000},
            {"mid-resend", mid_resend, 2ms, 10ms, 8000}};
}

struct Outcome {
    long cycles = 0, sends = 0, in_frame = 0, in_reply = 0, in_resend = 0;
    double longest_teardown_ms = 0;
};

// What the printer was doing at `t`: writing a reply frame (paused in the
// middle of it), or waiting for the answer to a reply, and whether that
// reply was on its second or third transmission.
void classify(const std::vector<vp::Event>& log, Clock::time_point t, Outcome& o) {
    std::map<long, int> open;  // reply number -> transmission
    bool in_frame = false;
    for (const auto& e : log) {
        if (e.began >= t) break;
        if (e.kind == vp::EventKind::reply_sent) {
            in_frame = in_frame || e.at > t;
            open[e.reply] = e.transmission;
        }
        if (e.at >= t) break;
        if (e.kind == vp::EventKind::reply_acked || e.kind == vp::EventKind::reply_given_up ||
            (e.kind == vp::EventKind::reply_naked && e.transmission >= 3))
            open.erase(e.reply);
    }
    o.in_frame += in_frame;
    if (open.empty()) return;
    ++o.in_reply;
    for (const auto& [reply, transmission] : open)
        if (transmission >= 2) {
            ++o.in_resend;
            break;
        }
}

TEST(TeardownUnderFire, StaysPromptAndCleanWhileThePrinterIsBusy) {
    const long cycles_per_phase = env_number("KOVRA_FIRE_CYCLES", 200) / 3 + 1;
    const auto seed = static_cast<std::uint64_t>(env_number("KOVRA_SOAK_SEED", 20261216));
    test::WorkDir dir;
    dir.write_settings("COMX", "115200");
    ASSERT_TRUE(warm_up(dir));
    const size_t fds_at_start = open_descriptors();
    const size_t threads_at_start = thread_count();

    std::mt19937_64 rng(seed);
    long payload_number = 0;
    for (const Phase& phase : phases()) {
        vp::Options o;
        o.reply = vp::ReplyMode::echo;
        o.reply_timeout = kReplyTimeout;
        o.chaos.seed = rng();
        o.chaos.rates = phase.rates;
        o.chaos.min_pause = phase.min_pause;
        o.chaos.max_pause = phase.max_pause;
        vp::VirtualPrinter printer(o);
        dir.write_ports_ini(printer.slave_path());
        printer.start();

        Outcome outcome;
        std::vector<Clock::time_point> teardowns;
        for (long c = 0; c < cycles_per_phase; ++c) {
            // Each cycle starts with the printer at rest, so that its reply to
            // this cycle's last command is what teardown cuts into.
            wait_until_idle(printer);
            Callbacks::ended = false;
            ASSERT_EQ(KOVRA_ConfigurarInterface(Callbacks::record), 1) << phase.name << " " << c;
            const int sends = 1 + static_cast<int>(rng() % 3);
            for (int s = 0; s < sends; ++s) {
                const Bytes p = make_payload(payload_number++, rng);
                const auto t0 = Clock::now();
                (void)KOVRA_EnviarDados(p.data(), static_cast<int>(p.size()));
                ASSERT_LT(Clock::now() - t0, kSendBound);
                ++outcome.sends;
            }
            std::this_thread::sleep_for(
                std::chrono::microseconds(rng() % static_cast<unsigned>(phase.max_delay_us)));
            const auto t0 = Clock::now();
            teardowns.push_back(t0);
            KOVRA_DestruirInterface();
            const auto took = Clock::now() - t0;
            Callbacks::ended = true;
            outcome.longest_teardown_ms = std::max(
                outcome.longest_teardown_ms, std::chrono::duration<double, std::milli>(took).count());
            EXPECT_LT(took, kTeardownBound) << phase.name << " cycle " << c;
            EXPECT_EQ(main_data, nullptr);
            ++outcome.cycles;
        }
        // Anything still on its way has had time to arrive.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(Callbacks::after_end.load(), 0) << phase.name;
        printer.stop();
        const auto log = printer.events();
        for (const auto& t : teardowns) classify(log, t, outcome);
        const auto faults = faults_by_kind(log);
        std::printf("teardown under fire, %s: %ld cycles, %ld sends; ended inside a reply "
                    "frame %ld times, with a reply in flight %ld times (on a resend %ld); "
                    "longest teardown %.2f ms; faults:",
                    phase.name, outcome.cycles, outcome.sends, outcome.in_frame, outcome.in_reply,
                    outcome.in_resend, outcome.longest_teardown_ms);
        for (int k = 0; k < vp::kFaultKinds; ++k)
            if (faults[static_cast<size_t>(k)])
                std::printf(" %s %ld", vp::fault_name(k), faults[static_cast<size_t>(k)]);
        std::printf("\n");
    }
    EXPECT_EQ(open_descriptors(), fds_at_start);
    EXPECT_EQ(thread_count(), threads_at_start);
}

}  // namespace
}  // namespace kovra::soak
