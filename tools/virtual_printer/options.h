/* SPDX-License-Identifier: MIT */
// What the emulated printer does, and its command line.
#pragma once

#include <termios.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chaos.h"

namespace kovra::vp {

using Bytes = std::vector<unsigned char>;

enum class AnswerMode {
    ack,        // ACK every good frame
    nak,        // NAK every frame
    silent,     // answer nothing at all, bad frames included
    nak_first,  // NAK the first nak_count transmissions of each frame, then ACK
};

enum class ReplyMode {
    none,   // ACK (or NAK) only
    echo,   // the frame's own payload comes back
    fixed,  // reply_payload comes back
};

struct Options {
    AnswerMode answer = AnswerMode::ack;
    int nak_count = 0;  // AnswerMode::nak_first only

    // Serve only while the host has the line at this speed, in baud; at any
    // other speed everything read is dropped. 0: any speed.
    unsigned speed = 0;

    // A reply frame after each ACK; the detection probe never gets one.
    ReplyMode reply = ReplyMode::none;
    Bytes reply_payload;  // ReplyMode::fixed, 1 to LINK_BUFFER_SIZE bytes
    bool compress = false;  // runs of equal bytes in replies as repeat pairs
    // A reply goes out at most this many times (the first and one per NAK),
    // each time waiting this long for the host's ACK or NAK.
    int reply_transmissions = 3;
    std::chrono::milliseconds reply_timeout{5000};

    // Stop serving once this many frames came from the host (and the reply
    // exchange of the last one is over); 0: serve until stopped.
    long exit_after = 0;

    // Receives one line per transfer in either direction, without newline,
    // on the serving thread. Unset: no trace.
    std::function<void(const std::string&)> trace;

    // Keep replies that still wait when the host closes the line, for the
    // next host (a departed process's replies reaching the next one).
    bool keep_across_hosts = false;

    // Keep the event log (tests read it); a long-running program turns it
    // off so that memory stays flat.
    bool keep_log = true;

    // Fault injection (chaos.h): off unless a seed is set. The engine
    // consults it only where it decides an answer and where it writes to the
    // line.
    ChaosOptions chaos;
};

// --replay: play the printer's side of a recorded trace.
struct ReplayOptions {
    std::string file;  // empty: no replay
    // The printer's recorded gaps are kept up to this long.
    std::chrono::milliseconds max_gap{1000};
    bool strict = false;    // end with status 3 when the host departs from the recording
    // After the recording, go on like --answer ack (a recording is often
    // only the start of a longer session); false: end there.
    bool then_ack = true;
    long pid = 0;  // take this process's lines of a shared trace; 0: the only one
};

struct CommandLine {
    Options options;
    ReplayOptions replay;
    std::string link_path;  // --link: a symlink to the slave, removed at exit
    bool trace = false;
    bool background = false;  // --background: return once serving, printer left running
    bool help = false;
    bool version = false;  // --version: the library's version, and end
};

// Parses the arguments after the program name (with getopt_long, so not on
// two threads at once). On a mistake returns nullopt and describes it in
// `error`.
std::optional<CommandLine> parse_command_line(const std::vector<std::string>& args,
                                              std::string& error);

std::string usage_text();

// The termios constant of a baud rate, or nullopt for a rate termios lacks.
std::optional<speed_t> speed_constant(unsigned baud);
// The baud rate of a termios speed constant, 0 when unknown.
unsigned baud_of(speed_t constant);

// "2A3436" (either case) to bytes; nullopt for odd length, a non-hex digit
// or no digits at all.
std::optional<Bytes> parse_hex(std::string_view text);

}  // namespace kovra::vp
