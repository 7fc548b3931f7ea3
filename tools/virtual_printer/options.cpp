#include "options.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include "kovra.h"

namespace kovra::vp {
namespace {

constexpr std::array<std::pair<unsigned, speed_t>, 19> kSpeeds{{
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800},
}};

template <typename T>
bool parse_number(std::string_view text, T& value) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

bool parse_answer(std::string_view text, Options& o) {
    if (text == "ack") o.answer = AnswerMode::ack;
    else if (text == "nak") o.answer = AnswerMode::nak;
    else if (text == "silent") o.answer = AnswerMode::silent;
    else if (text.starts_with("nak:")) {
        int n = 0;
        if (!parse_number(text.substr(4), n) || n < 0) return false;
        o.answer = AnswerMode::nak_first;
        o.nak_count = n;
    } else {
        return false;
    }
    return true;
}

bool parse_reply(std::string_view text, Options& o) {
    if (text == "none") {
        o.reply = ReplyMode::none;
    } else if (text == "echo") {
        o.reply = ReplyMode::echo;
    } else {
        auto bytes = parse_hex(text);
        if (!bytes || bytes->size() > LINK_BUFFER_SIZE) return false;
        o.reply = ReplyMode::fixed;
        o.reply_payload = std::move(*bytes);
    }
    return true;
}

}  // namespace

std::optional<speed_t> speed_constant(unsigned baud) {
    for (const auto& [b, c] : kSpeeds)
        if (b == baud) return c;
    return std::nullopt;
}

unsigned baud_of(speed_t constant) {
    for (const auto& [b, c] : kSpeeds)
        if (c == constant) return b;
    return 0;
}

std::optional<Bytes> parse_hex(std::string_view text) {
    if (text.empty() || text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
        out.push_back(static_cast<unsigned char>(value));
    }
    return out;
}

std::optional<CommandLine> parse_command_line(const std::vector<std::string>& args,
                                              std::string& error) {
    CommandLine cl;
    bool rates_given = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        auto take_value = [&]() -> std::optional<std::string> {
            if (value) return value;
            if (i + 1 < args.size()) return args[++i];
            error = "option " + name + " needs a value";
            return std::nullopt;
        };
        // A whole-number value that `valid` accepts; otherwise the error
        // reads "NAME takes WHAT, not 'VALUE'".
        auto take_number = [&](auto& out, auto valid, const char* what) {
            const auto v = take_value();
            if (!v) return false;
            if (!parse_number(*v, out) || !valid(out)) {
                error = name + " takes " + what + ", not '" + *v + "'";
                return false;
            }
            return true;
        };
        auto at_least_one = [](long n) { return n >= 1; };
        auto no_value = [&]() {
            if (value) error = "option " + name + " takes no value";
            return !value;
        };

        if (name == "--help" || name == "-h") {
            if (!no_value()) return std::nullopt;
            cl.help = true;
        } else if (name == "--trace") {
            if (!no_value()) return std::nullopt;
            cl.trace = true;
        } else if (name == "--compress") {
            if (!no_value()) return std::nullopt;
            cl.options.compress = true;
        } else if (name == "--answer") {
            const auto v = take_value();
            if (!v) return std::nullopt;
            if (!parse_answer(*v, cl.options)) {
                error = "--answer takes ack, nak, silent or nak:N, not '" + *v + "'";
                return std::nullopt;
            }
        } else if (name == "--reply") {
            const auto v = take_value();
            if (!v) return std::nullopt;
            if (!parse_reply(*v, cl.options)) {
                error = "--reply takes none, echo or 1 to " + std::to_string(LINK_BUFFER_SIZE) +
                        " bytes in hex (e.g. 2A3436), not '" + *v + "'";
                return std::nullopt;
            }
        } else if (name == "--speed") {
            unsigned baud = 0;
            if (!take_number(baud, [](unsigned b) { return speed_constant(b).has_value(); },
                             "a baud rate such as 9600 or 115200"))
                return std::nullopt;
            cl.options.speed = baud;
        } else if (name == "--exit-after") {
            long n = 0;
            if (!take_number(n, at_least_one, "a number of frames, 1 or more")) return std::nullopt;
            cl.options.exit_after = n;
        } else if (name == "--reply-timeout") {
            long ms = 0;
            if (!take_number(ms, at_least_one, "milliseconds, 1 or more")) return std::nullopt;
            cl.options.reply_timeout = std::chrono::milliseconds(ms);
        } else if (name == "--chaos") {
            std::uint64_t seed = 0;
            if (!take_number(seed, [](std::uint64_t) { return true; }, "a seed, a whole number from 0"))
                return std::nullopt;
            cl.options.chaos.seed = seed;
        } else if (name == "--chaos-rates") {
            const auto v = take_value();
            if (!v) return std::nullopt;
            // Only the faults named are injected.
            cl.options.chaos.rates = ChaosRates{};
            std::string why;
            if (!parse_chaos_rates(*v, cl.options.chaos.rates, why)) {
                error = "--chaos-rates: " + why;
                return std::nullopt;
            }
            rates_given = true;
        } else if (name == "--link") {
            const auto v = take_value();
            if (!v) return std::nullopt;
            if (v->empty()) {
                error = "--link needs a path";
                return std::nullopt;
            }
            cl.link_path = *v;
        } else {
            error = name.starts_with("-") ? "unknown option " + name
                                          : "unexpected argument '" + name + "'";
            return std::nullopt;
        }
    }
    if (rates_given && !cl.options.chaos.seed) {
        error = "--chaos-rates needs --chaos SEED";
        return std::nullopt;
    }
    return cl;
}

std::string usage_text() {
    return R"(Usage: virtual_printer [OPTIONS]

An emulated fiscal printer on a pseudo-terminal. Prints the path of the
pseudo-terminal's slave side (e.g. /dev/pts/5) as the first line on standard
output; open that path as the serial port. Serves until SIGINT or SIGTERM.

Frames from the host (STX ... ETX checksum) are checked with the library's
own decoder and answered; ACK and NAK bytes between frames answer the
printer's replies.

Options:
  --answer MODE      how frames are answered:
                       ack     ACK every good frame (default)
                       nak     NAK every frame
                       silent  answer nothing, not even bad frames
                       nak:N   NAK the first N transmissions of each frame
                               (identical retransmissions are the same frame),
                               then ACK
                     A frame that fails the checks (STX, ETX, checksum, at
                     least one payload byte, at most 1200 bytes) gets NAK.
  --reply MODE       what follows an ACK:
                       none    nothing (default)
                       echo    a frame with the same payload
                       HEX     a frame with this payload, e.g. 2A3436
                     The detection probe (payload 2A 34 36) never gets a reply.
                     A reply is sent up to 3 times: again after each NAK from
                     the host; after no answer within the reply time-out the
                     printer moves on.
  --reply-timeout MS wait for the host's ACK or NAK of a reply (default 5000)
  --compress         write runs of equal bytes in replies as repeat pairs
                     (ESC, 0x20 + extra copies)
  --speed BAUD       answer only while the host has set the line to BAUD;
                     at any other speed read and drop everything
  --exit-after N     end after the N-th frame from the host has been answered
                     (and its reply acknowledged or given up)
  --chaos SEED       inject faults, drawn from a generator seeded with SEED:
                     the same seed against the same host behaviour gives the
                     same faults. Each fault keeps the protocol checkable:
                       nak           NAK a good frame
                       silence       answer a frame with nothing
                       noise         1-12 stray bytes before an answer (never
                                     ACK, NAK or ETX; an STX there is ended by
                                     the answer) or before a reply (no STX)
                       drop          leave one byte (not 0x00) out of a reply
                       flip          change one payload byte of a reply
                                     (never into STX, ETX, ACK or NAK)
                       truncate      cut a reply before its ETX; the printer
                                     then sends no frame until its next answer
                                     byte has ended that one at the host
                       dup_ack       write ACK twice, in one write
                       back_to_back  split the reply into two frames written
                                     together
                       repeat        write the reply with repeat pairs
                       pause         stop 10-150 ms inside a reply frame
                     A dropped or flipped byte always breaks the checksum.
  --chaos-rates LIST chance of each fault where it can happen, 0 to 1, e.g.
                     nak=0.1,silence=0.02,noise=0.05 (names as above); faults
                     not named are not injected. Without this option:
                     nak=0.08 silence=0.01 noise=0.05 drop=0.03 flip=0.03
                     truncate=0.02 dup_ack=0.05 back_to_back=0.05 repeat=0.3
                     pause=0.05. nak + silence and flip + drop + truncate are
                     at most 1.
  --link PATH        also make PATH a symlink to the slave; removed at the end
  --trace            log every byte in both directions to standard error:
                     seconds since start, direction, bytes in hex, and what
                     they are
  -h, --help         show this text

Exit status: 0 after a clean end, 1 when the pseudo-terminal or the link
cannot be made, 2 for a wrong command line.
)";
}

}  // namespace kovra::vp
