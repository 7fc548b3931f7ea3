// SPDX-License-Identifier: MIT
// kovra::Interface against virtual_printer: whole replies per fetch, the
// three send overloads, the callback's exceptions, and the instance's life.
#include <gtest/gtest.h>

#include <kovra.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "fixture.h"
#include "line_bytes.h"
#include "pty.h"
#include "scripted_printer.h"

namespace kovra::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

// Replies that are all in before the first fetch still come out one per
// fetch, cut as the callback announced them.
struct TogetherCase {
    const char* name;
    std::vector<std::string> printer;
    std::vector<std::string> sends;
    size_t replies;
    Bytes all_bytes;  // every reply, in order, end to end
};

// Named, not dumped as bytes, in test listings.
void PrintTo(const TogetherCase& c, std::ostream* os) { *os << c.name; }

class CxxRepliesTogether : public testing::TestWithParam<TogetherCase> {};

TEST_P(CxxRepliesTogether, EachFetchReturnsOneWholeReply) {
    const TogetherCase& c = GetParam();
    PrinterProcess printer(c.printer);
    Announcements seen;
    kovra::Interface link(printer.path(), 9600, [&seen](int n) { seen(n); });
    for (const std::string& text : c.sends) link.send(text);
    const std::vector<int> lengths = seen.wait_for(c.replies);
    ASSERT_EQ(lengths.size(), c.replies);

    Bytes joined;
    for (int length : lengths) {
        const Bytes reply = link.fetch(5s);
        EXPECT_EQ(reply.size(), static_cast<size_t>(length));
        joined.insert(joined.end(), reply.begin(), reply.end());
    }
    EXPECT_EQ(joined, c.all_bytes);
    EXPECT_TRUE(link.fetch(0ms).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CxxRepliesTogether,
    testing::Values(
        TogetherCase{"two_echoes", {"--reply", "echo"}, {"FIRST", "SECOND-2"}, 2,
                     bytes_of("FIRSTSECOND-2")},
        // The printer splits its reply into two frames written in one go.
        TogetherCase{"one_reply_in_two_frames",
                     {"--reply", "414243444546", "--chaos", "1", "--chaos-rates", "back_to_back=1"},
                     {"X"}, 2, bytes_of("ABCDEF")}),
    [](const auto& row) { return std::string(row.param.name); });

// Without on_reply, a reply that came in one write with its ACK is there at
// the first look once send() returned, every time.
TEST(CxxInterface, AReplyThatCameWithItsAckIsThereAtTheFirstLook) {
    Pty pty;
    ScriptedPrinter printer(pty.master(), [](const HostFrame& f) {
        Bytes answer{KOVRA_ACK};
        const Bytes reply = frame_of(f.payload);
        answer.insert(answer.end(), reply.begin(), reply.end());
        return answer;
    });
    kovra::Interface link(pty.slave_path(), 115200);
    for (int i = 0; i < 300; ++i) {
        const std::string text = "R" + std::to_string(i);
        link.send(text);
        ASSERT_EQ(link.fetch(0ms), bytes_of(text)) << "round " << i;
    }
}

TEST(CxxInterface, EverySendOverloadPutsTheSameBytesOnTheLine) {
    PrinterProcess printer({"--reply", "echo"});
    kovra::Interface link(printer.path(), 115200);
    // NUL and the control bytes travel escaped and come back as they were.
    const Bytes payload{'A', 0x00, KOVRA_STX, KOVRA_ETX, KOVRA_ESC, 0xFF, 'z'};
    std::array<std::byte, 7> as_bytes{};
    for (size_t i = 0; i < payload.size(); ++i) as_bytes[i] = std::byte{payload[i]};
    const std::string as_text(payload.begin(), payload.end());

    link.send(std::span<const unsigned char>(payload));
    EXPECT_EQ(link.fetch(5s), payload);
    link.send(std::span<const std::byte>(as_bytes));
    EXPECT_EQ(link.fetch(5s), payload);
    link.send(std::string_view(as_text));
    EXPECT_EQ(link.fetch(5s), payload);
}

TEST(CxxInterface, FetchGivesNothingWhenNoReplyComesInTime) {
    PrinterProcess printer({"--reply", "none"});
    kovra::Interface link(printer.path(), 9600);
    link.send("STATUS");
    EXPECT_TRUE(link.fetch(300ms).empty());
}

TEST(CxxInterface, TheCallbackMayFetchItsOwnReply) {
    PrinterProcess printer({"--reply", "4F4B"});
    std::atomic<kovra::Interface*> self{nullptr};
    Bytes inside;
    Announcements seen;
    kovra::Interface link(printer.path(), 9600, [&](int n) {
        inside = self.load()->fetch(0ms);
        seen(n);
    });
    self = &link;
    link.send("STATUS");
    ASSERT_EQ(seen.wait_for(1).size(), 1u);
    EXPECT_EQ(inside, bytes_of("OK"));
    EXPECT_TRUE(link.fetch(0ms).empty());
}

// Inside the callback every call works; the link's own port stays busy.
TEST(CxxInterface, InsideTheCallbackTheOwnPortIsBusy) {
    PrinterProcess printer({"--reply", "echo"});
    std::error_code made;
    Announcements seen;
    kovra::Interface link(printer.path(), 9600, [&](int n) {
        try {
            kovra::Interface another(printer.path(), 9600);
        } catch (const kovra::Error& e) {
            made = e.code();
        }
        seen(n);
    });
    link.send("ONE");
    ASSERT_EQ(seen.wait_for(1).size(), 1u);
    EXPECT_EQ(made, std::errc::device_or_resource_busy);
    EXPECT_TRUE(link.is_open());
    EXPECT_EQ(link.fetch(5s), bytes_of("ONE"));
}

// An exception from on_reply comes out of the Interface's next call; the
// reply it was called for, and the library's thread, are not lost. The
// printer sends each reply as two frames: the callback throws for the first
// half, and its call for the second shows that the first one has ended.
const std::vector<std::string> kSplitOK{"--reply", "4F4B", "--chaos", "1", "--chaos-rates",
                                        "back_to_back=1"};

enum class NextCall { Fetch, Send };

void PrintTo(NextCall call, std::ostream* os) { *os << (call == NextCall::Fetch ? "fetch" : "send"); }

class CxxThrowingCallback : public testing::TestWithParam<NextCall> {};

TEST_P(CxxThrowingCallback, IsRethrownByTheNextCallAndTheReplyStays) {
    PrinterProcess printer(kSplitOK);
    std::atomic<int> calls{0};
    Announcements after_throw;
    kovra::Interface link(printer.path(), 9600, [&](int n) {
        if (calls.fetch_add(1) == 0) throw std::runtime_error("from on_reply");
        after_throw(n);
    });
    link.send("ONE");
    ASSERT_EQ(after_throw.wait_for(1).size(), 1u);

    try {
        if (GetParam() == NextCall::Fetch)
            (void)link.fetch(5s);
        else
            link.send("never sent");
        ADD_FAILURE() << "the callback's exception was not rethrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "from on_reply");
    }
    // Rethrown once only; both halves are still there.
    EXPECT_EQ(link.fetch(5s), bytes_of("O"));
    EXPECT_EQ(link.fetch(5s), bytes_of("K"));
    link.send("TWO");
    EXPECT_EQ(link.fetch(5s), bytes_of("O"));
    EXPECT_EQ(link.fetch(5s), bytes_of("K"));
}

INSTANTIATE_TEST_SUITE_P(Calls, CxxThrowingCallback, testing::Values(NextCall::Fetch, NextCall::Send),
                         [](const auto& row) {
                             return std::string(row.param == NextCall::Fetch ? "fetch" : "send");
                         });

TEST(CxxLifetime, ANewInterfaceMayFollowTheEndOfTheLast) {
    PrinterProcess printer({"--reply", "echo"});
    for (const char* text : {"FIRST", "SECOND"}) {
        kovra::Interface link(printer.path(), 9600);
        link.send(text);
        EXPECT_EQ(link.fetch(5s), bytes_of(text));
    }
    kovra::Interface link(printer.path(), 9600);
    link.close();
    EXPECT_FALSE(link.is_open());
    kovra::Interface again(printer.path(), 9600);
    again.send("THIRD");
    EXPECT_EQ(again.fetch(5s), bytes_of("THIRD"));
}

TEST(CxxLifetime, MovingHandsOverTheOpenInstance) {
    PrinterProcess printer({"--reply", "echo"});
    Announcements seen;
    kovra::Interface first(printer.path(), 9600, [&seen](int n) { seen(n); });
    kovra::Interface second(std::move(first));
    EXPECT_FALSE(first.is_open());
    second.send("MOVED");
    EXPECT_EQ(second.fetch(5s), bytes_of("MOVED"));
    EXPECT_EQ(seen.wait_for(1), std::vector<int>{5});

    first = std::move(second);  // back into the moved-from one
    first.send("BACK");
    EXPECT_EQ(first.fetch(5s), bytes_of("BACK"));

    // Assigning an empty Interface ends the instance the target held.
    first = std::move(second);
    EXPECT_FALSE(first.is_open());
    kovra::Interface fresh(printer.path(), 9600);
    fresh.send("NEW");
    EXPECT_EQ(fresh.fetch(5s), bytes_of("NEW"));
}

TEST(CxxVersion, MatchesTheHeader) {
    const std::string expected = std::to_string(KOVRA_VERSION_MAJOR) + "." +
                                 std::to_string(KOVRA_VERSION_MINOR) + "." +
                                 std::to_string(KOVRA_VERSION_PATCH);
    EXPECT_EQ(kovra::version(), expected);
}

}  // namespace
}  // namespace kovra::test
