/* SPDX-License-Identifier: MIT */
// Fault injection for the emulated printer: seeded, so the same seed against
// the same host behaviour gives the same faults. Every fault keeps the line
// honest for the host's protocol: noise never holds ACK, NAK or ETX (an ACK
// or NAK is an answer by definition, an ETX could complete a frame the host
// then answers); a corrupted reply never passes the checksum; a duplicated
// ACK goes out in the same write as the first.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::vp {

using Bytes = std::vector<unsigned char>;

// One bit per kind, so an event can carry several (a reply both compressed
// and paused, say).
enum class Fault : unsigned {
    nak = 1u << 0,           // a good frame answered NAK
    silence = 1u << 1,       // a frame left without any answer
    noise = 1u << 2,         // stray bytes before an answer or a reply
    drop = 1u << 3,          // one byte (never 0x00) left out of a reply frame
    flip = 1u << 4,          // one payload byte of a reply frame changed
    truncate = 1u << 5,      // a reply frame cut off before its ETX
    dup_ack = 1u << 6,       // ACK written twice in one write
    back_to_back = 1u << 7,  // the reply split in two frames written together
    repeat = 1u << 8,        // the reply written with repeat pairs
    pause = 1u << 9,         // the write stops for a while inside a frame
};
using Faults = unsigned;
inline constexpr int kFaultKinds = 10;

constexpr Faults operator|(Faults a, Fault b) { return a | static_cast<Faults>(b); }
constexpr bool has(Faults set, Fault f) { return (set & static_cast<Faults>(f)) != 0; }

// "nak", "back_to_back", ...; the index is the bit number.
const char* fault_name(int index);
// "flip+pause", or "" for none.
std::string fault_names(Faults faults);

// Chance of each fault where it can happen, 0 to 1. An answer draws silence,
// then (for an ACK) nak, then noise and dup_ack; a reply draws repeat when it
// is queued and back_to_back, one of flip/drop/truncate, noise and pause
// when it goes out. nak + silence and flip + drop + truncate are at most 1.
struct ChaosRates {
    double nak = 0;
    double silence = 0;
    double noise = 0;
    double drop = 0;
    double flip = 0;
    double truncate = 0;
    double dup_ack = 0;
    double back_to_back = 0;
    double repeat = 0;
    double pause = 0;

    double& operator[](int index);
};

// Rates that exercise everything while most exchanges still get through.
ChaosRates default_chaos_rates();

// "nak=0.1,silence=0.02"; names not given keep their value in `rates`.
// False (and `error`) for an unknown name, a bad number or a sum above 1.
bool parse_chaos_rates(std::string_view text, ChaosRates& rates, std::string& error);
bool valid_chaos_rates(const ChaosRates& rates, std::string& error);

struct ChaosOptions {
    std::optional<std::uint64_t> seed;  // unset: no faults at all
    ChaosRates rates = default_chaos_rates();
    // A pause inside a frame lasts from min_pause to max_pause.
    std::chrono::milliseconds min_pause{10};
    std::chrono::milliseconds max_pause{150};
};

class Chaos {
public:
    Chaos() = default;  // off
    explicit Chaos(const ChaosOptions& options);

    bool on() const { return on_; }

    // What goes on the wire for an answer the printer would give (nullopt:
    // none): possibly nothing, a NAK instead of an ACK, noise before it, or
    // the ACK twice.
    struct Answer {
        std::optional<unsigned char> byte;
        Bytes noise;  // written just before the answer, in the same write
        bool duplicate = false;
        Faults faults = 0;
    };
    Answer answer(std::optional<unsigned char> base);

    // Decided when a reply is queued.
    bool repeat_pairs();
    // Where to split a payload of `size` bytes into two back-to-back frames
    // (1 to size - 1); nullopt for one frame.
    std::optional<size_t> split(size_t size);
    // Stray bytes before reply frames: no STX either, since they stand
    // between frames at the host and must not start one.
    Bytes reply_noise();
    // The bytes that go out for one reply frame as built: unchanged, or with
    // one byte changed or left out (never to a frame that passes the
    // checksum or changes where the frame ends), or cut before its ETX when
    // `may_truncate`. Adds what it did to `faults`.
    Bytes corrupt(const Bytes& frame, bool may_truncate, Faults& faults);
    // A pause inside the bytes [first, last): the offset at which the write
    // stops and for how long; nullopt for none.
    struct Pause {
        size_t at;
        std::chrono::milliseconds length;
    };
    std::optional<Pause> pause(size_t first, size_t last);

private:
    bool roll(double rate);
    double unit();
    size_t below(size_t n);  // 0 .. n-1
    Bytes noise(bool allow_stx);

    bool on_ = false;
    ChaosOptions options_;
    std::mt19937_64 rng_;
};

}  // namespace kovra::vp
