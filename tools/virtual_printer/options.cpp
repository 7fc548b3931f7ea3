// SPDX-License-Identifier: MIT
#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include "kovra.h"

namespace kovra::vp {
namespace {

// Turns the words of the command line into a CommandLine, and holds the help text and the
// conversions for baud rates and hex bytes. parse_command_line() has getopt_long find one option
// at a time, insists on its full spelling, and lets apply() check and store the value. Once the
// words are used up, consistent() judges the combination, so the order of options does not matter
// there. The first mistake ends the parse with nullopt and its text in `error`, and the
// half-filled result is dropped. getopt_long keeps its position in process-wide variables, so two
// parses must not overlap.
constexpr std::array<std::pair<unsigned, speed_t>, 19> kSpeeds{{
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800},
}};

// Succeeds only when the number takes up the whole text: "12x" stops at the x and is refused, as
// are a leading space or "+". The type of `value` sets the range, so an overflow fails, and so
// does a minus sign for an unsigned type.
template <typename T>
bool parse_number(std::string_view text, T& value) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// Writes to `o` only once the text is accepted. "nak:2" gives nak_first with a count of 2; "nak:0"
// is accepted too, while "nak:" fails in parse_number() because nothing follows the colon.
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

// The two words cannot be mistaken for a payload, as each contains letters that are not hex
// digits. A refused text leaves `o` as it was.
bool parse_reply(std::string_view text, Options& o) {
    if (text == "none") {
        o.reply = ReplyMode::none;
    } else if (text == "echo") {
        o.reply = ReplyMode::echo;
    } else {
        // parse_hex() already refuses an empty text, so a fixed payload has at least one byte and
        // only the upper limit is left to check.
        auto bytes = parse_hex(text);
        if (!bytes || bytes->size() > LINK_BUFFER_SIZE) return false;
        o.reply = ReplyMode::fixed;
        o.reply_payload = std::move(*bytes);
    }
    return true;
}

}  // namespace

// The table is the full list of rates this program knows, so nullopt also serves --speed as the
// test for a wrong rate: 9600 gives B9600, 12345 gives nothing.
std::optional<speed_t> speed_constant(unsigned baud) {
    for (const auto& [b, c] : kSpeeds)
        if (b == baud) return c;
    return std::nullopt;
}

// Zero means that the constant is not in the table; it cannot be confused with a result, since no
// entry has a rate of 0.
unsigned baud_of(speed_t constant) {
    for (const auto& [b, c] : kSpeeds)
        if (c == constant) return b;
    return 0;
}

// Reads two digits per byte, in either case and without separators: "2A3436" becomes 0x2A, 0x34,
// 0x36. One bad pair discards the whole result, so a caller never sees part of a payload.
std::optional<Bytes> parse_hex(std::string_view text) {
    if (text.empty() || text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        // The end must be checked as well as the error code: for "2G" from_chars succeeds with 2
        // and stops at the G. The same check refuses a "0x" prefix, whose 0 alone would be read.
        if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
        out.push_back(static_cast<unsigned char>(value));
    }
    return out;
}

namespace {

// Each id is what getopt_long returns for its option. Help and version use their short letters, so
// both spellings arrive as one id. The others start at 1000 to stay clear of character values,
// including the '?' and ':' that getopt_long returns for errors.
enum OptionId : int {
    kHelp = 'h',
    kVersion = 'V',
    kTrace = 1000,
    kCompress,
    kAnswer,
    kReply,
    kSpeed,
    kExitAfter,
    kReplyTimeout,
    kChaos,
    kChaosRates,
    kLink,
    kReplay,
    kMaxGap,
    kStrict,
    kThenAck,
    kThenEnd,
    kPid,
    kBackground,
    kKeepReplies,
};

// With a null flag pointer getopt_long returns the last column, the id. The entry with the null
// name must stay last: getopt_long, exact_option() and the name lookup in consistent() all stop
// there. A new option also needs a case in apply().
constexpr option kOptions[] = {
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"trace", no_argument, nullptr, kTrace},
    {"compress", no_argument, nullptr, kCompress},
    {"answer", required_argument, nullptr, kAnswer},
    {"reply", required_argument, nullptr, kReply},
    {"speed", required_argument, nullptr, kSpeed},
    {"exit-after", required_argument, nullptr, kExitAfter},
    {"reply-timeout", required_argument, nullptr, kReplyTimeout},
    {"chaos", required_argument, nullptr, kChaos},
    {"chaos-rates", required_argument, nullptr, kChaosRates},
    {"link", required_argument, nullptr, kLink},
    {"replay", required_argument, nullptr, kReplay},
    {"max-gap", required_argument, nullptr, kMaxGap},
    {"strict", no_argument, nullptr, kStrict},
    {"then-ack", no_argument, nullptr, kThenAck},
    {"then-end", no_argument, nullptr, kThenEnd},
    {"pid", required_argument, nullptr, kPid},
    {"background", no_argument, nullptr, kBackground},
    {"keep-replies", no_argument, nullptr, kKeepReplies},
    {nullptr, 0, nullptr, 0},
};

// The long option spelt out in full, or null: getopt_long would also take
// an unambiguous abbreviation, which this command line never has.
const option* exact_option(std::string_view name) {
    // Expects the name without "=value", as option_word() gives it. "--speed" finds its entry,
    // while "--spe" gives null even though getopt_long would accept it. Short options such as "-h"
    // give null too, so the caller has to compare those itself.
    if (!name.starts_with("--")) return nullptr;
    for (const option* o = kOptions; o->name; ++o)
        if (name.substr(2) == o->name) return o;
    return nullptr;
}

// The option word of an element: "--speed" of "--speed=9600".
std::string option_word(std::string_view element) {
    // Only long options are cut at the "=". A word with a single dash is kept whole, so that an
    // error message shows it as it was typed.
    return std::string(element.starts_with("--") ? element.substr(0, element.find('=')) : element);
}

// Options that only decide how the emulated printer answers; a replay
// answers from its recording.
constexpr OptionId kNotWithReplay[] = {kAnswer, kReply, kCompress, kSpeed, kExitAfter,
                                       kReplyTimeout, kChaos, kChaosRates, kKeepReplies};
// Tested against the ids that were given, not against the stored values: "--max-gap 1000" asks for
// the documented default and could not be told from no option at all.
constexpr OptionId kOnlyWithReplay[] = {kMaxGap, kStrict, kThenAck, kThenEnd, kPid};

// Takes the value of one option into `cl`; false (and `error`) when the
// value is wrong.
bool apply(CommandLine& cl, int id, const std::string& name, const std::string& value,
           std::string& error) {
    // A whole-number value that `valid` accepts; otherwise the error reads
    // "NAME takes WHAT, not 'VALUE'".
    auto take_number = [&](auto& out, auto valid, const char* what) {
        // Parsing comes first because `out` has a new value only when it succeeds. The type of
        // `out` decides the range, so a number too large for it gets the same message as a word
        // would.
        if (!parse_number(value, out) || !valid(out)) {
            error = name + " takes " + what + ", not '" + value + "'";
            return false;
        }
        return true;
    };
    auto at_least_one = [](long n) { return n >= 1; };

    switch (id) {
        case kHelp: cl.help = true; return true;
        case kVersion: cl.version = true; return true;
        case kTrace: cl.trace = true; return true;
        case kCompress: cl.options.compress = true; return true;
        case kStrict: cl.replay.strict = true; return true;
        // This and the next case write the same field, so the later one would win. consistent()
        // refuses the pair, and such a result never reaches the caller.
        case kThenAck: cl.replay.then_ack = true; return true;
        case kThenEnd: cl.replay.then_ack = false; return true;
        case kBackground: cl.background = true; return true;
        case kKeepReplies: cl.options.keep_across_hosts = true; return true;
        case kPid: {
            long pid = 0;
            // The number goes into a local first, here and in the cases below, so `cl` receives
            // only accepted values.
            if (!take_number(pid, at_least_one, "a process id, 1 or more")) return false;
            cl.replay.pid = pid;
            return true;
        }
        case kAnswer:
            if (parse_answer(value, cl.options)) return true;
            error = "--answer takes ack, nak, silent or nak:N, not '" + value + "'";
            return false;
        case kReply:
            if (parse_reply(value, cl.options)) return true;
            error = "--reply takes none, echo or 1 to " + std::to_string(LINK_BUFFER_SIZE) +
                    " bytes in hex (e.g. 2A3436), not '" + value + "'";
            return false;
        case kSpeed: {
            unsigned baud = 0;
            // Only rates in kSpeeds pass. What is stored is the plain number, such as 9600, and
            // not the speed_t constant, which speed_constant() gives when it is needed.
            if (!take_number(baud, [](unsigned b) { return speed_constant(b).has_value(); },
                             "a baud rate such as 9600 or 115200"))
                return false;
            cl.options.speed = baud;
            return true;
        }
        case kExitAfter: {
            long n = 0;
            if (!take_number(n, at_least_one, "a number of frames, 1 or more")) return false;
            cl.options.exit_after = n;
            return true;
        }
        case kReplyTimeout: {
            long ms = 0;
            if (!take_number(ms, at_least_one, "milliseconds, 1 or more")) return false;
            cl.options.reply_timeout = std::chrono::milliseconds(ms);
            return true;
        }
        case kMaxGap: {
            long ms = 0;
            // Unlike --reply-timeout, this accepts 0 as a limit.
            if (!take_number(ms, [](long n) { return n >= 0; }, "milliseconds, 0 or more"))
                return false;
            cl.replay.max_gap = std::chrono::milliseconds(ms);
            return true;
        }
        case kChaos: {
            std::uint64_t seed = 0;
            // The unsigned type does all the checking: "-1" and numbers above 64 bits fail to
            // parse, so there is nothing left for `valid` to refuse.
            if (!take_number(seed, [](std::uint64_t) { return true; }, "a seed, a whole number from 0"))
                return false;
            cl.options.chaos.seed = seed;
            return true;
        }
        case kChaosRates: {
            // Only the faults named are injected.
            cl.options.chaos.rates = ChaosRates{};
            std::string why;
            // Fills the rates in place, after they were started afresh above, so a second
            // --chaos-rates replaces the first list instead of adding to it. After a failure they
            // may be incomplete, which does no harm because the caller drops `cl`.
            if (parse_chaos_rates(value, cl.options.chaos.rates, why)) return true;
            error = "--chaos-rates: " + why;
            return false;
        }
        case kLink:
        case kReplay:
            // "--link=" and "--replay=" arrive here with an empty value. Elsewhere an empty path
            // stands for an option that was not given, so storing it would silently ignore the
            // request.
            if (value.empty()) {
                error = name + (id == kLink ? " needs a path" : " needs a file");
                return false;
            }
            (id == kLink ? cl.link_path : cl.replay.file) = value;
            return true;
    }
    // Every id in kOptions has a case above that returns, so this is reached only when an option
    // was added to the table without one.
    error = "unknown option " + name;
    return false;
}

// Options that only make sense together, checked once all are read.
bool consistent(const CommandLine& cl, const std::vector<int>& given, std::string& error) {
    // Looks for presence only, so an option given twice counts the same as once.
    auto was_given = [&](int id) { return std::ranges::find(given, id) != given.end(); };
    auto name_of = [](int id) {
        for (const option* o = kOptions; o->name; ++o)
            if (o->val == id) return std::string("--") + o->name;
        return std::string();
    };
    if (was_given(kThenAck) && was_given(kThenEnd)) {
        error = "--then-ack and --then-end do not go together";
        return false;
    }
    // Checked here and not in apply(), because --chaos may come after --chaos-rates on the command
    // line. It also precedes the replay checks: with --replay and no seed, this is the message
    // shown.
    if (was_given(kChaosRates) && !cl.options.chaos.seed) {
        error = "--chaos-rates needs --chaos SEED";
        return false;
    }
    // The first match in the order of the list is reported, not the first on the command line:
    // "--speed 9600 --answer ack --replay FILE" names --answer.
    for (int id : kNotWithReplay) {
        if (!cl.replay.file.empty() && was_given(id)) {
            error = name_of(id) + " does not go with --replay, which answers as the recording did";
            return false;
        }
    }
    for (int id : kOnlyWithReplay) {
        if (cl.replay.file.empty() && was_given(id)) {
            error = name_of(id) + " needs --replay FILE";
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<CommandLine> parse_command_line(const std::vector<std::string>& args,
                                              std::string& error) {
    std::vector<std::string> words{"virtual_printer"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    // The closing null follows the convention for argv and is not counted in argc, which comes
    // from `words`.
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    CommandLine cl;
    std::vector<int> given;
    // '+': stop at the first word that is no option, so mistakes are told
    // in order; ':': tell a missing value from an unknown option.
    opterr = 0;
    optind = 0;  // glibc: start over, as for a new command line
    for (;;) {
        // Has to be read before the call, which moves optind past the option and past a value in a
        // word of its own. For "--speed 9600 --trace" the first round has `at` 1 and leaves optind
        // at 3, where the second round starts.
        const int at = optind == 0 ? 1 : optind;  // where this option's word is
        const int id = getopt_long(argc, argv.data(), "+:hV", kOptions, nullptr);
        // At a plain end optind stays equal to `at`, which may then be one past the last word. So
        // optind > at has to be tested before words[at] is read; with no arguments at all, both
        // are 1 and `words` has one element.
        if (id == -1) {
            // getopt_long takes "--" as the end of the options; here it is
            // no option at all, like "-" and anything left over.
            if (optind > at && words[static_cast<size_t>(at)] == "--") {
                error = "unknown option --";
                return std::nullopt;
            }
            // Parsing stopped at this word, so it is the first one that is no option: "foo" is
            // told as an unexpected argument, a lone "-" as an unknown option.
            if (optind < argc) {
                const std::string& rest = words[static_cast<size_t>(optind)];
                error = rest.starts_with("-") ? "unknown option " + option_word(rest)
                                              : "unexpected argument '" + rest + "'";
                return std::nullopt;
            }
            break;
        }
        const std::string& word = words[static_cast<size_t>(at)];
        const std::string name = option_word(word);
        const option* spelt = exact_option(name);
        // An id alone does not prove the spelling. "--spe=9600" returns kSpeed but has no exact
        // entry, and "-hV" returns kHelp while the word is not "-h"; both are refused as unknown
        // options.
        const bool exact = id == kHelp      ? word == "-h" || spelt
                           : id == kVersion ? word == "-V" || spelt
                                            : spelt != nullptr;
        // The more helpful messages need an exact name. "--speed" as the last word needs a value;
        // "--trace=1" takes none, which shows in `name` being shorter than `word`. An abbreviation
        // with either mistake is simply unknown.
        if (id == '?' || id == ':' || !exact) {
            if (id == ':' && spelt)
                error = "option " + name + " needs a value";
            else if (id == '?' && spelt && spelt->has_arg == no_argument && name != word)
                error = "option " + name + " takes no value";
            else
                error = "unknown option " + name;
            return std::nullopt;
        }
        // optarg is null for options without a value. A value in its own word is taken even when
        // it starts with a dash: "--link --trace" sets the path to "--trace" and does not turn
        // tracing on.
        if (!apply(cl, id, name, optarg ? optarg : "", error)) return std::nullopt;
        given.push_back(id);
    }
    // Even with --help the whole line has to be valid, since the result is returned only after
    // this check: "--help --then-ack --then-end" is an error.
    if (!consistent(cl, given, error)) return std::nullopt;
    return cl;
}

// The text is printed exactly as it stands, including its final line break. Its limits, defaults
// and rates are typed in and not taken from the constants, so a change to one of those, or to
// kOptions, has to be repeated here by hand. The text cannot contain a closing parenthesis
// directly followed by a double quote, as that ends the literal.
std::string usage_text() {
    return R"(Usage: virtual_printer [OPTIONS]

An emulated fiscal printer on a pseudo-terminal. Prints the path of the
pseudo-terminal's slave side (e.g. /dev/pts/5) as the first line on standard
output; open that path as the serial port. Serves until SIGINT or SIGTERM.

Frames from the host (STX ... ETX checksum) are checked with the library's
own decoder and answered; ACK and NAK bytes between frames answer the
printer's replies. Like one printer on one line it works on one command at
a time: a frame that comes while a reply still waits for the host's ACK or
NAK is held, unanswered, until that reply's exchange is over (at most 2 s,
then it gets NAK), and a second frame meanwhile gets NAK at once. When no
process has the line open any more, replies still waiting are dropped and
the next host meets a fresh printer.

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
  --keep-replies     keep replies waiting for a host that closed the line,
                     for the next one (a departed host's replies reaching
                     the next process, on purpose)
  --link PATH        also make PATH a symlink to the slave; removed at the end.
                     PATH.lock, locked for the run, keeps a second printer
                     off the same PATH
  --background       return once the printer serves (and the --link exists),
                     leaving it running in the background: prints the
                     slave's path and then the printer's process id, one
                     line each, and exits 0 (or with the printer's status if
                     it could not start)
  --trace            log every byte in both directions to standard error:
                     seconds since start, the process id, direction, bytes
                     in hex, and what they are; the first line also has the
                     date and time (ISO 8601 with the UTC offset)
  --replay FILE      play the printer of a recorded session: FILE is a trace
                     written by the library (KOVRA_TRACE) or by --trace. The
                     host's frames are checked in order against the recorded
                     frames, its ACKs and NAKs against the recorded answers
                     to replies, wherever they fall between frames; what the
                     printer sent there goes out again, in order, with the
                     recorded gaps. After the recording it answers like
                     --answer ack. Goes with --link, --trace and these:
  --pid N            take the lines of process N from a trace that several
                     processes wrote (without it such a file is refused,
                     naming the process ids in it)
  --max-gap MS       keep the recorded gaps up to MS milliseconds (default
                     1000)
  --strict           end with status 3 when the host departs from the
                     recording (default: report it on standard error and
                     answer like --answer ack from there on)
  --then-ack         after the recording, go on answering like --answer ack
                     (the default)
  --then-end         end, with status 0, once the recording is played
  -h, --help         show this text
  -V, --version      show the library's version

Exit status: 0 after a clean end, 1 when the pseudo-terminal or the link
cannot be made (or another printer holds the link), 2 for a wrong command
line or a --replay FILE that is not a trace, 3 when a replay under --strict
meets a host that departs from the recording.
)";
}

}  // namespace kovra::vp
