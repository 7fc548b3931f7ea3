// SPDX-License-Identifier: MIT
// Reading a recorded session back from a trace: the library's and
// virtual_printer's traces of one session read alike, however the bytes
// were chunked, and anything that is not a trace is refused with its line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "line_bytes.h"
#include "recording.h"

namespace {

using kovra::test::hex;
using kovra::vp::Recording;

// One string per step: the host event (and its line), then each write of
// the printer with its gap.
std::vector<std::string> summary(const Recording& r, bool with_lines = true) {
    std::vector<std::string> out;
    std::string opening = "opening";
    for (const auto& w : r.opening) opening += " +" + std::to_string(w.gap.count()) + " " + hex(w.bytes);
    out.push_back(opening);
    for (const auto& step : r.steps) {
        std::string s = step.event.describe();
        if (with_lines) s += " @" + std::to_string(step.event.line);
        for (const auto& w : step.answer) s += " +" + std::to_string(w.gap.count()) + " " + hex(w.bytes);
        out.push_back(s);
    }
    return out;
}

std::optional<Recording> read(const std::string& text, std::string& error) {
    std::istringstream in(text);
    return kovra::vp::read_recording(in, "session.log", error);
}

// One session, a reply flipped on the way and sent again, as each side
// traced it. The library read the printer's bytes in other chunks.
const std::string kLibraryTrace =
    "$ KOVRA_TRACE=session.log ./pos\n"
    "1789.596 -- port opened vp.tty at 9600 baud\n"
    "1789.600 -- transmission 1 of 3\n"
    "1789.600 host>printer 02 48 45 4C 4C 4F 03 79  frame[48 45 4C 4C 4F]\n"
    "1789.601 printer>host 06 02 48  ACK, partial frame\n"
    "1789.601 printer>host 00 4C 4C 4F 03 79  bad frame\n"
    "1789.612 host>printer 15  NAK\n"
    "1789.650 printer>host 02 48 45 4C  partial frame\n"
    "1789.650 printer>host 4C 4F 03 79  frame[48 45 4C 4C 4F]\n"
    "1789.661 host>printer 06  ACK\n"
    "1789.661 -- reply delivered (5 bytes)\n"
    "1790.002 -- teardown\n";

const std::string kPrinterTrace =
    "/dev/pts/5\n"
    "0.316 host>printer 02 48 45 4C 4C 4F 03 79  frame[48 45 4C 4C 4F]\n"
    "0.317 printer>host 06  ACK\n"
    "0.317 printer>host 02 48 00 4C 4C 4F 03 79  reply[48 45 4C 4C 4F] 1/3 (chaos: flip)\n"
    "0.328 host>printer 15  NAK of the reply\n"
    "0.366 printer>host 02 48 45 4C 4C 4F 03 79  reply[48 45 4C 4C 4F] 2/3\n"
    "\n"
    "0.377 host>printer 06  ACK of the reply\n";

TEST(Recording, EitherSideOfTheLineGivesTheSameSession) {
    const std::vector<std::string> steps = {
        "opening",
        "frame[48 45 4C 4C 4F] +1 06 02 48 00 4C 4C 4F 03 79",
        "NAK +38 02 48 45 4C 4C 4F 03 79",
        "ACK",
    };
    for (const auto& [what, text] : {std::pair{"the library's", kLibraryTrace},
                                     std::pair{"virtual_printer's", kPrinterTrace}}) {
        SCOPED_TRACE(what);
        std::string error;
        const auto r = read(text, error);
        ASSERT_TRUE(r) << error;
        EXPECT_EQ(summary(*r, false), steps);
    }
}

TEST(Recording, EventsCompleteOnTheLineThatEndsThem) {
    // The host's bytes split across reads, and printer bytes that no host
    // frame asked for: before any host event, and after the host's ACK.
    const std::string text =
        "0.000 -- start\n"
        "0.040 printer>host 41 42  bytes outside a frame\n"
        "0.100 host>printer 06 02 48  ACK\n"
        "0.101 host>printer 49 03 96  frame[48 49]\n"
        "0.102 printer>host 06  ACK\n"
        "0.110 host>printer 06  ACK\n"
        "0.410 printer>host 02 4F 4B 03 9F  frame[4F 4B]\n"
        "0.415 printer>host 41  bytes outside a frame\n";
    std::string error;
    const auto r = read(text, error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(summary(*r), (std::vector<std::string>{
                               "opening +40 41 42",
                               "ACK @3",
                               "frame[48 49] @4 +1 06",
                               "ACK @6 +300 02 4F 4B 03 9F +5 41",
                           }));
}

TEST(Recording, AnAnswerLoggedBeforeItsFrameGoesAfterIt) {
    // The library logs a write just after making it, so the printer's answer
    // (and what follows it) can come first in its trace. An answer that no
    // frame awaits and that comes long before the next frame stays put.
    const std::string text =
        "10.000 host>printer 02 48 49 03 96  frame[48 49]\n"
        "10.001 printer>host 06  ACK\n"
        "10.500 printer>host 06  ACK\n"
        "10.500 printer>host 02 4F 4B 03 9F  frame[4F 4B]\n"
        "10.501 host>printer 02 48 49 03 96  frame[48 49]\n"
        "10.502 host>printer 06  ACK\n"
        "20.000 printer>host 15  NAK\n"
        "21.000 host>printer 02 48 49 03 96  frame[48 49]\n"
        "21.001 printer>host 06  ACK\n";
    std::string error;
    const auto r = read(text, error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(summary(*r), (std::vector<std::string>{
                               "opening",
                               "frame[48 49] @1 +1 06",
                               "frame[48 49] @5 +0 06 02 4F 4B 03 9F",
                               "ACK @6 +9498 15",
                               "frame[48 49] @8 +1 06",
                           }));
}

TEST(Recording, RefusesWhatIsNotATraceWithItsLine) {
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no trace line at all", "hello\nworld\n",
         "session.log:2: end of the file without a single trace line; not a trace"},
        {"an empty file", "", "session.log:0: end of the file without a single trace line; not a trace"},
        {"a line that is not one after the start",
         "$ prompt\n0.100 host>printer 06  ACK\n\nvirtual_printer: stopped\n",
         "session.log:4: not a trace line: 'virtual_printer: stopped'"},
        {"a stamp without milliseconds", "0.100 host>printer 06\n0.2 printer>host 06\n",
         "session.log:2: not a trace line: '0.2 printer>host 06'"},
        {"a first line that starts like one", "0.100 host>printer 02 2A 3\n",
         "session.log:1: not a trace line: '0.100 host>printer 02 2A 3'"},
        {"a byte that is not hex", "0.100 -- start\n0.200 printer>host 06 G6  ACK\n",
         "session.log:2: not a trace line: '0.200 printer>host 06 G6  ACK'"},
        {"one space before the meaning", "0.100 printer>host 06 ACK\n",
         "session.log:1: not a trace line: '0.100 printer>host 06 ACK'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(read(c.text, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(Recording, TakesLinesAsEditorsAndTerminalsLeaveThem) {
    std::string error;
    const auto r = read("0.100 host>printer 02 2a 34 36 03 99\r\n\r\n0.101 printer>host 06  ACK\r\n", error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(summary(*r), (std::vector<std::string>{"opening", "frame[2A 34 36] @1 +1 06"}));
}

}  // namespace
