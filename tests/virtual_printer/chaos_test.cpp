// SPDX-License-Identifier: MIT
// The fault injector: reproducible from its seed, and every fault shaped so
// that a host following the protocol can be judged by the printer's log.
#include <gtest/gtest.h>

#include <algorithm>

#include "chaos.h"
#include "emulator_test.h"
#include "options.h"
#include "wire/frame_receiver.h"

namespace {

using namespace kovra::test::emulator;
using kovra::vp::Chaos;
using kovra::vp::ChaosOptions;
using kovra::vp::ChaosRates;
using kovra::vp::Fault;
using kovra::vp::Faults;

ChaosOptions with_seed(std::uint64_t seed, ChaosRates rates) {
    ChaosOptions o;
    o.seed = seed;
    o.rates = rates;
    return o;
}

ChaosRates everything() {
    ChaosRates r;
    for (int i = 0; i < kovra::vp::kFaultKinds; ++i) r[i] = 0.3;
    r.truncate = 0.2;
    return r;
}

// One long run of decisions as text, to compare runs.
std::string script(Chaos& chaos, const Bytes& frame) {
    std::string out;
    for (int i = 0; i < 300; ++i) {
        const auto a = chaos.answer(KOVRA_ACK);
        Faults f = 0;
        const Bytes sent = chaos.corrupt(frame, true, f);
        out += std::to_string(a.byte.value_or(0)) + kovra::test::hex(a.noise) +
               (a.duplicate ? "d" : "") + kovra::test::hex(sent) + kovra::vp::fault_names(f) +
               std::to_string(chaos.split(10).value_or(0)) + ";";
    }
    return out;
}

TEST(Chaos, SameSeedSameFaultsOtherSeedOtherFaults) {
    const Bytes frame = frame_of({'#', '1', 0x00, 'A', 'A', 'A', 'A', 0x06});
    Chaos a(with_seed(42, everything())), b(with_seed(42, everything())),
        c(with_seed(43, everything()));
    const std::string first = script(a, frame);
    EXPECT_EQ(first, script(b, frame));
    EXPECT_NE(first, script(c, frame));
}

TEST(Chaos, OffWithoutASeed) {
    ChaosOptions o;
    o.rates = everything();
    Chaos chaos(o);
    const Bytes frame = frame_of({'A', 'B'});
    for (int i = 0; i < 100; ++i) {
        const auto a = chaos.answer(KOVRA_ACK);
        EXPECT_EQ(a.byte, std::optional<unsigned char>(KOVRA_ACK));
        EXPECT_EQ(a.faults, 0u);
        Faults f = 0;
        EXPECT_EQ(chaos.corrupt(frame, true, f), frame);
        EXPECT_FALSE(chaos.split(10));
        EXPECT_TRUE(chaos.reply_noise().empty());
    }
}

TEST(Chaos, NoiseNeverHoldsAnAnswerOrAnEtx) {
    ChaosRates r;
    r.noise = 1.0;
    Chaos chaos(with_seed(7, r));
    bool stx_seen = false;
    for (int i = 0; i < 2000; ++i) {
        const auto a = chaos.answer(KOVRA_NAK);
        ASSERT_FALSE(a.noise.empty());
        for (unsigned char b : a.noise) {
            EXPECT_TRUE(b != KOVRA_ACK && b != KOVRA_NAK && b != KOVRA_ETX);
            stx_seen = stx_seen || b == KOVRA_STX;
        }
        // Between frames the host must not even start one.
        for (unsigned char b : chaos.reply_noise())
            EXPECT_TRUE(b != KOVRA_ACK && b != KOVRA_NAK && b != KOVRA_ETX && b != KOVRA_STX);
    }
    EXPECT_TRUE(stx_seen) << "noise before an answer may start a frame the answer ends";
}

// A corrupted reply never reaches the host as a frame it would accept, and
// never moves the frame's end: the host answers it exactly once with NAK, or
// (cut short) not at all until the next answer byte ends it.
TEST(Chaos, CorruptedRepliesFailTheChecksumAndKeepTheirShape) {
    struct Case {
        const char* what;
        ChaosRates rates;
        Fault fault;
    };
    ChaosRates flip, drop, truncate;
    flip.flip = 1;
    drop.drop = 1;
    truncate.truncate = 1;
    std::mt19937_64 rng(3);
    for (const auto& c : std::vector<Case>{{"flip", flip, Fault::flip},
                                           {"drop", drop, Fault::drop},
                                           {"truncate", truncate, Fault::truncate}}) {
        SCOPED_TRACE(c.what);
        Chaos chaos(with_seed(11, c.rates));
        for (int i = 0; i < 3000; ++i) {
            Bytes payload(1 + rng() % 30);
            for (auto& b : payload) b = rng() % 3 == 0 ? 0x00 : static_cast<unsigned char>(rng());
            const Bytes frame = frame_of(payload);
            Faults f = 0;
            const Bytes sent = chaos.corrupt(frame, true, f);
            if (f == 0) {
                // Only a payload of 0x00 bytes leaves nothing to drop.
                EXPECT_EQ(c.fault, Fault::drop);
                EXPECT_TRUE(std::all_of(payload.begin(), payload.end(), [](auto b) { return b == 0; }));
                continue;
            }
            EXPECT_EQ(f, static_cast<Faults>(c.fault));
            kovra::FrameReceiver host;
            std::vector<kovra::FrameReceiver::Event> events;
            for (unsigned char b : sent) events.push_back(host.feed(b));
            if (c.fault == Fault::truncate) {
                EXPECT_LT(sent.size(), frame.size() - 1);
                EXPECT_FALSE(host.idle());
                EXPECT_EQ(std::count(events.begin(), events.end(), kovra::FrameReceiver::Event::None),
                          static_cast<long>(events.size()));
            } else {
                ASSERT_TRUE(host.idle());
                EXPECT_EQ(events.back(), kovra::FrameReceiver::Event::Frame);
                EXPECT_TRUE(payload_of(sent).empty()) << kovra::test::hex(sent);
            }
        }
    }
}

TEST(Chaos, RatesParseAndAreChecked) {
    ChaosRates r = kovra::vp::default_chaos_rates();
    std::string error;
    ASSERT_TRUE(kovra::vp::parse_chaos_rates("nak=0.5,back_to_back=1,pause=0", r, error)) << error;
    EXPECT_EQ(r.nak, 0.5);
    EXPECT_EQ(r.back_to_back, 1.0);
    EXPECT_EQ(r.pause, 0.0);
    EXPECT_EQ(r.silence, kovra::vp::default_chaos_rates().silence);
    for (const char* bad : {"nak", "nak=", "nak=x", "nak=1.5", "nak=-0.1", "bogus=0.1",
                            "nak=0.6,silence=0.6", "flip=0.5,drop=0.5,truncate=0.1", "nak=nan"}) {
        SCOPED_TRACE(bad);
        ChaosRates keep = r;
        EXPECT_FALSE(kovra::vp::parse_chaos_rates(bad, keep, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(keep.nak, r.nak);
    }

    const auto cl = kovra::vp::parse_command_line({"--chaos", "9", "--chaos-rates", "flip=1"}, error);
    ASSERT_TRUE(cl) << error;
    EXPECT_EQ(cl->options.chaos.seed, std::optional<std::uint64_t>(9));
    EXPECT_EQ(cl->options.chaos.rates.flip, 1.0);
    EXPECT_EQ(cl->options.chaos.rates.nak, 0.0);  // not named, not injected
    EXPECT_FALSE(kovra::vp::parse_command_line({"--chaos-rates", "flip=1"}, error));
    EXPECT_FALSE(kovra::vp::parse_command_line({"--chaos", "-1"}, error));
}

// The engine with chaos on, driven by hand: the log holds every byte it
// wrote, a duplicated ACK goes out in one write, and after a cut reply no
// frame starts before an answer byte has ended the broken one at the host.
TEST(ChaosPrinter, LogsTheWireAndHoldsFramesBackAfterACutReply) {
    kovra::vp::Options o;
    o.reply = kovra::vp::ReplyMode::echo;
    o.chaos.seed = 5;
    o.chaos.rates = ChaosRates{};
    o.chaos.rates.truncate = 1.0;
    o.chaos.rates.dup_ack = 1.0;
    Session session(o);
    auto& [printer, host] = session;

    for (int i = 0; i < 3; ++i) {
        host.write(frame_of({static_cast<unsigned char>('a' + i), 'x', 'y', 'z'}));
        ASSERT_TRUE(printer.wait_for(EventKind::answer_sent, static_cast<size_t>(i + 1), 2s));
        // The printer's reply to frame i is cut, and no further reply goes out
        // until the next answer.
        ASSERT_TRUE(printer.wait_for(EventKind::reply_given_up, static_cast<size_t>(i + 1), 2s));
    }
    const Bytes wire = host.drain(150ms);
    printer.stop();
    const auto log = printer.events();

    Bytes logged;
    std::vector<EventKind> order;
    for (const auto& e : log) {
        if (e.kind == EventKind::answer_sent) {
            EXPECT_EQ(e.raw, (Bytes{KOVRA_ACK, KOVRA_ACK}));
            EXPECT_EQ(e.faults, static_cast<Faults>(Fault::dup_ack));
        }
        if (e.kind == EventKind::reply_sent) {
            EXPECT_EQ(e.faults, static_cast<Faults>(Fault::truncate));
        }
        if (e.kind == EventKind::answer_sent || e.kind == EventKind::reply_sent ||
            e.kind == EventKind::noise_sent) {
            logged.insert(logged.end(), e.raw.begin(), e.raw.end());
            order.push_back(e.kind);
        }
    }
    EXPECT_EQ(kovra::test::hex(logged), kovra::test::hex(wire));
    EXPECT_EQ(order, (std::vector<EventKind>{EventKind::answer_sent, EventKind::reply_sent,
                                             EventKind::answer_sent, EventKind::reply_sent,
                                             EventKind::answer_sent, EventKind::reply_sent}));
    // The host that follows these bytes sees answers only, and no frame.
    kovra::FrameReceiver receiver;
    for (unsigned char b : wire)
        EXPECT_NE(receiver.feed(b), kovra::FrameReceiver::Event::Frame);
}

TEST(ChaosPrinter, BackToBackHalvesAreAnsweredInOrder) {
    kovra::vp::Options o;
    o.reply = kovra::vp::ReplyMode::echo;
    o.chaos.seed = 8;
    o.chaos.rates = ChaosRates{};
    o.chaos.rates.back_to_back = 1.0;
    Session session(o);
    auto& [printer, host] = session;
    const Bytes payload{'h', 'e', 'l', 'l', 'o', 0x06, 0x15};
    host.write(frame_of(payload));
    ASSERT_EQ(host.read(1, 2s), Bytes{KOVRA_ACK});
    const Bytes first = host.read_frame(2s);
    const Bytes second = host.read_frame(2s);
    Bytes joined = payload_of(first);
    const Bytes rest = payload_of(second);
    joined.insert(joined.end(), rest.begin(), rest.end());
    EXPECT_EQ(joined, payload);
    // NAK the first half, ACK the second: the first comes again and is ACKed.
    host.write({KOVRA_NAK, KOVRA_ACK});
    EXPECT_EQ(payload_of(host.read_frame(2s)), payload_of(first));
    host.write({KOVRA_ACK});
    ASSERT_TRUE(printer.wait_for(EventKind::reply_acked, 2, 2s));
    const auto acked = printer.events(EventKind::reply_acked);
    EXPECT_EQ(acked.at(0).payload, payload_of(second));
    EXPECT_EQ(acked.at(1).payload, payload_of(first));
    EXPECT_EQ(acked.at(1).transmission, 2);
}

}  // namespace
