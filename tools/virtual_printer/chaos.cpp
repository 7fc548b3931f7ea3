// SPDX-License-Identifier: MIT
#include "chaos.h"

#include <algorithm>
#include <cstdlib>
#include <cmath>

#include "kovra.h"

namespace kovra::vp {
namespace {

// Turns one seeded random stream into faults on a printer's answers and reply frames, and parses
// and checks the rates that steer them. Each decision compares a draw in [0, 1) with a rate; where
// faults exclude each other, a single draw is matched against adjoining bands, so their rates must
// not add up to more than 1. Every draw advances the shared generator, so adding, removing or
// reordering draws or calls changes all later faults for a given seed. The names below stand in
// bit order, which parsing and printing rely on.
constexpr const char* kNames[kFaultKinds] = {"nak",      "silence", "noise",        "drop",
                                             "flip",     "truncate", "dup_ack",     "back_to_back",
                                             "repeat",   "pause"};

constexpr size_t kMaxNoise = 12;

// Bytes that a flipped payload byte must not become, since they could move the end of the frame or
// read as an answer.
bool frame_control(unsigned char b) {
    return b == KOVRA_STX || b == KOVRA_ETX || b == KOVRA_ACK || b == KOVRA_NAK;
}

}  // namespace

const char* fault_name(int index) {
    return index >= 0 && index < kFaultKinds ? kNames[index] : "?";
}

std::string fault_names(Faults faults) {
    std::string out;
    for (int i = 0; i < kFaultKinds; ++i) {
        if (!(faults & (1u << i))) continue;
        if (!out.empty()) out += '+';
        out += kNames[i];
    }
    return out;
}

// The order must match kNames and the Fault bits. The index is not checked, so callers stay within
// 0 to kFaultKinds - 1.
double& ChaosRates::operator[](int index) {
    double* fields[kFaultKinds] = {&nak,  &silence, &noise,   &drop,         &flip,
                                   &truncate, &dup_ack, &back_to_back, &repeat, &pause};
    return *fields[index];
}

ChaosRates default_chaos_rates() {
    ChaosRates r;
    r.nak = 0.08;
    r.silence = 0.01;
    r.noise = 0.05;
    r.drop = 0.03;
    r.flip = 0.03;
    r.truncate = 0.02;
    r.dup_ack = 0.05;
    r.back_to_back = 0.05;
    r.repeat = 0.3;
    r.pause = 0.05;
    return r;
}

// Works on a copy because operator[] is not const.
bool valid_chaos_rates(const ChaosRates& rates, std::string& error) {
    ChaosRates r = rates;
    for (int i = 0; i < kFaultKinds; ++i) {
        // Written as a negated range test so that NaN, which fails every comparison, is rejected
        // too.
        if (!(r[i] >= 0 && r[i] <= 1)) {
            error = std::string("rate of ") + kNames[i] + " must be 0 to 1";
            return false;
        }
    }
    if (r.nak + r.silence > 1) {
        error = "nak + silence must be at most 1";
        return false;
    }
    if (r.flip + r.drop + r.truncate > 1) {
        error = "flip + drop + truncate must be at most 1";
        return false;
    }
    return true;
}

// Fills a copy and assigns it only after validation, so `rates` is untouched on failure. Sums are
// checked after the last item, so the order of items does not matter; a name given twice keeps its
// last value. Empty text and one trailing comma are accepted.
bool parse_chaos_rates(std::string_view text, ChaosRates& rates, std::string& error) {
    ChaosRates r = rates;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            // Built in a fresh string: gcc 12 warns falsely on "'" + std::string(...).
            std::string message(1, '\'');
            message.append(item).append("' is not NAME=RATE");
            error = std::move(message);
            return false;
        }
        const std::string_view name = item.substr(0, eq);
        const std::string value(item.substr(eq + 1));
        int index = -1;
        for (int i = 0; i < kFaultKinds; ++i)
            if (name == kNames[i]) index = i;
        if (index < 0) {
            error = "unknown fault '" + std::string(name) + "'";
            return false;
        }
        // from_chars for double is not in every standard library yet.
        char* end = nullptr;
        const double v = std::strtod(value.c_str(), &end);
        // The whole value must be consumed: "0.1x" stops at the x and fails. strtod also reads
        // "inf" and "nan", which isfinite turns away.
        if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(v)) {
            error = "rate of " + std::string(name) + " is not a number: '" + value + "'";
            return false;
        }
        r[index] = v;
    }
    if (!valid_chaos_rates(r, error)) return false;
    rates = r;
    return true;
}

Chaos::Chaos(const ChaosOptions& options)
    : on_(options.seed.has_value()), options_(options), rng_(options.seed.value_or(0)) {}

// The engine's own conversions rather than std::*_distribution, whose
// results differ between standard libraries: the same seed gives the same
// faults wherever it runs.
double Chaos::unit() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }

size_t Chaos::below(size_t n) { return n ? static_cast<size_t>(rng_() % n) : 0; }

// When off, no number is drawn. A rate of 0 never hits and a rate of 1 always does, because unit()
// stays below 1.
bool Chaos::roll(double rate) { return on_ && unit() < rate; }

Bytes Chaos::noise(bool allow_stx) {
    Bytes out(1 + below(kMaxNoise));
    for (auto& b : out) {
        do {
            b = static_cast<unsigned char>(rng_());
        } while (b == KOVRA_ETX || b == KOVRA_ACK || b == KOVRA_NAK ||
                 (!allow_stx && b == KOVRA_STX));
    }
    return out;
}

// One draw settles silence and nak. With the default rates, u below 0.01 is silence and 0.01 up to
// 0.09 turns an ACK into a NAK; a NAK given as base passes through that band unchanged.
Chaos::Answer Chaos::answer(std::optional<unsigned char> base) {
    Answer a;
    a.byte = base;
    if (!on_ || !base) return a;
    const double u = unit();
    if (u < options_.rates.silence) {
        a.byte.reset();
        a.faults = a.faults | Fault::silence;
        return a;
    }
    if (*base == KOVRA_ACK && u < options_.rates.silence + options_.rates.nak) {
        a.byte = KOVRA_NAK;
        a.faults = a.faults | Fault::nak;
    }
    // Noise here may hold an STX: the answer right behind it ends the frame
    // that STX starts at the host, which drops it.
    if (roll(options_.rates.noise)) {
        a.noise = noise(true);
        a.faults = a.faults | Fault::noise;
    }
    // Tests the byte as it now stands, so an ACK already turned into a NAK is not doubled.
    if (*a.byte == KOVRA_ACK && roll(options_.rates.dup_ack)) {
        a.duplicate = true;
        a.faults = a.faults | Fault::dup_ack;
    }
    return a;
}

bool Chaos::repeat_pairs() { return roll(options_.rates.repeat); }

// Both parts get at least one byte: size 5 splits at 1 to 4, and sizes below 2 are never split.
std::optional<size_t> Chaos::split(size_t size) {
    if (size < 2 || !roll(options_.rates.back_to_back)) return std::nullopt;
    return 1 + below(size - 1);
}

// An empty result means no noise, since noise() returns at least one byte.
Bytes Chaos::reply_noise() {
    if (!roll(options_.rates.noise)) return {};
    return noise(false);
}

// One draw picks at most one kind of damage. With the default rates, u below 0.03 flips, below
// 0.06 drops and below 0.08 truncates.
Bytes Chaos::corrupt(const Bytes& frame, bool may_truncate, Faults& faults) {
    // Shorter frames have no payload position, and size - 3 would reach 0 or wrap around.
    if (!on_ || frame.size() < 4) return frame;
    const auto& r = options_.rates;
    const double u = unit();
    // Payload positions: 1 .. size-3. None of them holds a raw STX, ETX, ACK
    // or NAK in a frame the encoder built.
    const size_t first = 1, count = frame.size() - 3;
    if (u < r.flip) {
        Bytes out = frame;
        const size_t at = first + below(count);
        unsigned char b;
        do {
            // Drawing the old byte again would report a flip that changed nothing.
            b = static_cast<unsigned char>(rng_());
        } while (b == frame[at] || frame_control(b));
        out[at] = b;  // the sum changes, so the checksum no longer fits
        faults = faults | Fault::flip;
        return out;
    }
    if (u < r.flip + r.drop) {
        // A 0x00 left out would keep the sum: only other bytes are dropped.
        std::vector<size_t> candidates;
        for (size_t i = first; i < first + count; ++i)
            if (frame[i] != 0x00) candidates.push_back(i);
        // A payload of only 0x00 goes out intact, with no fault recorded.
        if (candidates.empty()) return frame;
        Bytes out = frame;
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(candidates[below(candidates.size())]));
        faults = faults | Fault::drop;
        return out;
    }
    // Without `may_truncate` this band leaves the frame unchanged. A 10-byte frame keeps 1 to 8
    // bytes, its ETX being at index 8.
    if (may_truncate && u < r.flip + r.drop + r.truncate) {
        // STX and at most everything before the ETX.
        const size_t keep = 1 + below(frame.size() - 2);
        faults = faults | Fault::truncate;
        return Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(keep));
    }
    return frame;
}

// The offset lies strictly inside the range, so bytes go out on both sides of the pause: [10, 15)
// gives 11 to 14.
std::optional<Chaos::Pause> Chaos::pause(size_t first, size_t last) {
    if (last < first + 2 || !roll(options_.rates.pause)) return std::nullopt;
    const auto lo = options_.min_pause.count(), hi = options_.max_pause.count();
    // Both limits are included: 10 and 150 ms give 10 + below(141). A maximum under the minimum
    // yields the minimum. The length is drawn before the offset.
    const auto length = lo + static_cast<long long>(below(static_cast<size_t>(std::max<long long>(hi - lo, 0)) + 1));
    return Pause{first + 1 + below(last - first - 1), std::chrono::milliseconds(length)};
}

}  // namespace kovra::vp
