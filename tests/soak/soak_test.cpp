// SPDX-License-Identifier: MIT
// The library against the fault-injecting printer for a bounded time
// (KOVRA_SOAK_SECONDS, default 60; KOVRA_SOAK_SEED picks the faults). It
// checks what must hold whatever the faults: every reply frame the printer
// sent intact and that the host ACKed reaches the application once, in
// order, byte for byte, and nothing else does; every send's result is
// explained by the printer's own log; every call returns within its bound;
// and teardown gives back every descriptor, thread and byte of heap.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "line_bytes.h"
#include "soak_support.h"
#include "work_dir.h"

namespace kovra::soak {
namespace {

constexpr auto kSendBound = 15s;  // three transmissions of at most 5 s each
constexpr auto kTeardownBound = 100ms;
constexpr auto kReplyWait = 250ms;      // for the reply of an accepted command

vp::ChaosRates soak_rates() {
    vp::ChaosRates r;
    r.nak = 0.15;
    // Each silence costs a 4-5 s wait: rare enough to leave the minute to
    // everything else, frequent enough to show up.
    r.silence = 0.0004;
    r.noise = 0.08;
    r.drop = 0.04;
    r.flip = 0.04;
    r.truncate = 0.02;
    r.dup_ack = 0.08;
    r.back_to_back = 0.08;
    r.repeat = 0.3;
    r.pause = 0.02;
    return r;
}

struct SendRecord {
    Bytes payload;
    int result;
};

// The printer's decision on each transmission of one frame, in order: ACK,
// NAK, or nullopt for silence.
using Decisions = std::vector<std::optional<unsigned char>>;

std::map<Bytes, Decisions, test::BytesLess> decisions_by_payload(const std::vector<vp::Event>& log,
                                                long& bad_frames) {
    std::map<Bytes, Decisions, test::BytesLess> out;
    const Bytes* current = nullptr;
    for (const auto& e : log) {
        switch (e.kind) {
            case vp::EventKind::frame_received: current = &e.payload; break;
            case vp::EventKind::bad_frame:
            case vp::EventKind::frame_dropped:
                ++bad_frames;
                current = nullptr;
                break;
            case vp::EventKind::answer_sent:
                if (current) out[*current].push_back(e.byte);
                current = nullptr;
                break;
            case vp::EventKind::answer_withheld:
                if (current) out[*current].push_back(std::nullopt);
                current = nullptr;
                break;
            default: break;
        }
    }
    return out;
}

Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(Soak, ChaosPrinterLosesNothingAndEveryResultIsExplained) {
    const long seconds = env_number("KOVRA_SOAK_SECONDS", 60);
    const auto seed = static_cast<std::uint64_t>(env_number("KOVRA_SOAK_SEED", 20261216));
    std::printf("soak: %ld s, seed %llu\n", seconds, static_cast<unsigned long long>(seed));

    test::WorkDir dir;
    dir.write_settings("COMX", "115200");

    ASSERT_TRUE(warm_up(dir));
    const size_t fds_at_start = open_descriptors();
    const size_t threads_at_start = thread_count();
    const size_t heap_at_start = heap_in_use();

    struct Totals {
        long sends = 0, sends_ok = 0, failed_nak = 0, failed_silence = 0;
        long replies = 0, reply_bytes = 0;
        double longest_send = 0, teardown_ms = 0;
    } totals;
    {
        vp::Options o;
        o.reply = vp::ReplyMode::echo;
        o.chaos.seed = seed;
        o.chaos.rates = soak_rates();
        vp::VirtualPrinter printer(o);
        dir.write_ports_ini(printer.slave_path());
        printer.start();

        const size_t fds_before = open_descriptors();
        const size_t threads_before = thread_count();
        ASSERT_EQ(KOVRA_ConfigurarInterface(Callbacks::record), 1);

        std::mt19937_64 rng(seed);
        std::vector<SendRecord> sends;
        Bytes fetched;
        auto drain = [&] {
            unsigned char buf[LINK_BUFFER_SIZE];
            for (;;) {
                const int n = KOVRA_ObterRetorno(buf, LINK_BUFFER_SIZE, 0);
                if (n <= 0) return;
                fetched.insert(fetched.end(), buf, buf + n);
            }
        };

        const auto end = Clock::now() + std::chrono::seconds(seconds);
        for (long i = 0; Clock::now() < end; ++i) {
            SendRecord r{make_payload(i, rng), 0};
            const size_t seen = Callbacks::count();
            const auto t0 = Clock::now();
            r.result = KOVRA_EnviarDados(r.payload.data(), static_cast<int>(r.payload.size()));
            const std::chrono::duration<double> took = Clock::now() - t0;
            totals.longest_send = std::max(totals.longest_send, took.count());
            ASSERT_LT(took, kSendBound) << "send " << i;
            if (r.result == 1) Callbacks::wait_beyond(seen, kReplyWait);
            drain();
            sends.push_back(std::move(r));
        }

        // Let the last exchanges finish: every reply the printer wrote is
        // answered or given up, and the log has stopped growing.
        auto replies_open = [](const std::vector<vp::Event>& log) {
            std::set<long> open;
            for (const auto& e : log) {
                if (e.kind == vp::EventKind::reply_sent) open.insert(e.reply);
                if (e.kind == vp::EventKind::reply_acked || e.kind == vp::EventKind::reply_naked ||
                    e.kind == vp::EventKind::reply_given_up)
                    open.erase(e.reply);
            }
            return !open.empty();
        };
        size_t events = 0;
        for (int quiet = 0; quiet < 3;) {
            std::this_thread::sleep_for(100ms);
            const auto log = printer.events();
            quiet = log.size() == events && !replies_open(log) ? quiet + 1 : 0;
            events = log.size();
            drain();
        }

        const auto t0 = Clock::now();
        KOVRA_DestruirInterface();
        const auto teardown = Clock::now() - t0;
        Callbacks::ended = true;
        totals.teardown_ms = std::chrono::duration<double, std::milli>(teardown).count();
        EXPECT_LT(teardown, kTeardownBound);
        EXPECT_EQ(main_data, nullptr);
        // The printer has its own end of the line again once the host left.
        EXPECT_TRUE(printer.wait_for(vp::EventKind::host_departed, 1, 2s));
        EXPECT_EQ(open_descriptors(), fds_before);
        EXPECT_EQ(thread_count(), threads_before);
        printer.stop();

        const auto log = printer.events();
        EXPECT_EQ(printer.count(vp::EventKind::write_failed), 0u);

        // ---- replies: the log's account and the wire's must agree, and
        // the application must have received exactly that.
        const HostView host = replay(wire_from_log(log));
        std::vector<Bytes> acked;
        std::map<long, Bytes> last_sent;  // reply number -> frame as last written
        for (const auto& e : log) {
            if (e.kind == vp::EventKind::reply_sent) last_sent[e.reply] = e.raw;
            if (e.kind != vp::EventKind::reply_acked) continue;
            acked.push_back(e.payload);
            // ACKed means the last transmission reached the host intact.
            EXPECT_EQ(decoded(last_sent[e.reply]), e.payload) << "reply " << e.reply;
        }
        EXPECT_EQ(acked, host.accepted) << "the printer's ACKed replies and the frames an "
                                           "honest host accepts differ";
        const Bytes expected = concat(acked);
        EXPECT_EQ(fetched.size(), expected.size());
        EXPECT_TRUE(fetched == expected) << "fetched bytes differ from the ACKed replies";
        std::vector<int> lengths;
        for (const auto& a : acked) lengths.push_back(static_cast<int>(a.size()));
        EXPECT_EQ(Callbacks::snapshot(), lengths);
        EXPECT_EQ(Callbacks::after_end.load(), 0);

        // ---- sends: each result explained by the printer's decisions.
        long bad_frames = 0;
        const auto decisions = decisions_by_payload(log, bad_frames);
        EXPECT_EQ(bad_frames, 0) << "the host's frames reach the printer intact";
        for (size_t i = 0; i < sends.size(); ++i) {
            const SendRecord& s = sends[i];
            const auto it = decisions.find(s.payload);
            ASSERT_NE(it, decisions.end()) << "send " << i << " never reached the printer";
            const Decisions& d = it->second;
            ASSERT_LE(d.size(), 3u) << "send " << i;
            for (size_t k = 0; k + 1 < d.size(); ++k)
                EXPECT_EQ(d[k], std::optional<unsigned char>(KOVRA_NAK))
                    << "send " << i << ": transmission " << k + 1 << " was not NAKed";
            const auto last = d.back();
            if (s.result == 1) {
                EXPECT_EQ(last, std::optional<unsigned char>(KOVRA_ACK)) << "send " << i;
                ++totals.sends_ok;
            } else if (!last) {
                ++totals.failed_silence;
            } else {
                EXPECT_EQ(d.size(), 3u) << "send " << i << " gave 0 with a transmission left";
                EXPECT_EQ(last, std::optional<unsigned char>(KOVRA_NAK)) << "send " << i;
                ++totals.failed_nak;
            }
        }
        totals.sends = static_cast<long>(sends.size());
        totals.replies = static_cast<long>(acked.size());
        totals.reply_bytes = static_cast<long>(expected.size());

        long sent_replies = 0, given_up = 0, naked = 0;
        for (const auto& e : log) {
            sent_replies += e.kind == vp::EventKind::reply_sent;
            given_up += e.kind == vp::EventKind::reply_given_up;
            naked += e.kind == vp::EventKind::reply_naked;
        }
        std::printf("soak: exchanges %ld: sends ok %ld, failed after three NAKs %ld, "
                    "failed on silence %ld; longest send %.2f s\n",
                    totals.sends, totals.sends_ok, totals.failed_nak, totals.failed_silence,
                    totals.longest_send);
        std::printf("soak: reply frames written %ld, NAKed by the host %ld, given up %ld; "
                    "delivered %ld replies, %ld bytes, none lost, none extra\n",
                    sent_replies, naked, given_up, totals.replies, totals.reply_bytes);
        std::printf("soak: host view of the wire: %ld answers, %zu frames accepted, %ld rejected\n",
                    host.answers, host.accepted.size(), host.rejected);
        const auto faults = faults_by_kind(log);
        std::printf("soak: faults injected:");
        for (int k = 0; k < vp::kFaultKinds; ++k)
            std::printf(" %s %ld", vp::fault_name(k), faults[static_cast<size_t>(k)]);
        std::printf("\nsoak: teardown %.2f ms\n", totals.teardown_ms);
        Callbacks::reset();
    }
    // The printer, the log and every record are gone: what is left is what
    // the library kept. glibc counts the chunks that the main thread's
    // cache holds for reuse as in use, up to some 200 KiB depending on the
    // mix of sizes freed last; a leak per exchange would be megabytes.
    EXPECT_EQ(open_descriptors(), fds_at_start);
    EXPECT_EQ(thread_count(), threads_at_start);
    EXPECT_LE(heap_in_use(), heap_at_start + 256 * 1024);
}

// A printer that writes its ACK twice in one write, and an application that
// sends its next frame the moment a send returns: the copy must never be
// taken for the answer to that next frame, which the printer NAKs half of
// the time. (It once was, for about one send in five hundred.)
TEST(Soak, DuplicatedAckNeverAnswersTheNextFrame) {
    test::WorkDir dir;
    dir.write_settings("COMX", "115200");
    vp::Options o;
    o.chaos.seed = static_cast<std::uint64_t>(env_number("KOVRA_SOAK_SEED", 20261216));
    o.chaos.rates = vp::ChaosRates{};
    o.chaos.rates.nak = 0.5;
    o.chaos.rates.dup_ack = 1.0;
    vp::VirtualPrinter printer(o);
    dir.write_ports_ini(printer.slave_path());
    printer.start();
    ASSERT_EQ(KOVRA_ConfigurarInterface(nullptr), 1);

    std::mt19937_64 rng(1);
    std::vector<SendRecord> sends;
    const auto end = Clock::now() + 8s;
    for (long i = 0; Clock::now() < end; ++i) {
        SendRecord r{make_payload(i, rng), 0};
        r.result = KOVRA_EnviarDados(r.payload.data(), static_cast<int>(r.payload.size()));
        sends.push_back(std::move(r));
    }
    ASSERT_TRUE(printer.wait_until(
        [&](const std::vector<vp::Event>& log) {
            size_t answers = 0;  // at least one for each send
            for (const auto& e : log) answers += e.kind == vp::EventKind::answer_sent;
            return answers >= sends.size();
        },
        2s));
    KOVRA_DestruirInterface();
    printer.stop();

    long bad_frames = 0, wrong = 0;
    const auto decisions = decisions_by_payload(printer.events(), bad_frames);
    for (const auto& s : sends) {
        const auto it = decisions.find(s.payload);
        ASSERT_NE(it, decisions.end());
        const bool acked = it->second.back() == std::optional<unsigned char>(KOVRA_ACK);
        wrong += acked != (s.result == 1);
    }
    EXPECT_EQ(wrong, 0) << "of " << sends.size() << " sends";
    std::printf("duplicated ACKs: %zu sends, %ld results the printer's answers do not explain\n",
                sends.size(), wrong);
}

}  // namespace
}  // namespace kovra::soak
