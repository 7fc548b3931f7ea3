// SPDX-License-Identifier: MIT
// The reply loop's output reaches a slow reader whole while the library's
// SIGIO keeps arriving: standard output is a small pipe that the test first
// fills and then reads at its own pace, and the line carries a stray byte
// every millisecond, each of which raises SIGIO in the listener.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "child_program.h"
#include "line_bytes.h"
#include "program_fixture.h"
#include "pty.h"

namespace {

using kovra::UniqueFd;
using kovra::test::Bytes;
using kovra::test::ChildProgram;
using kovra::test::frame_of;
using kovra::test::ProgramTest;
using kovra::test::Pty;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kHead =
    "Teste de Criação de Instância  e recepcao de dados\nRetorno do Criar Instância: 1\n";

// Takes `prefix` off the front of `text`.
bool take(std::string_view& text, std::string_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// A decimal number ended by `end`, taken off the front of `text`.
std::optional<int> take_number(std::string_view& text, char end) {
    size_t i = 0;
    int value = 0;
    while (i < 6 && i < text.size() && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
    if (i == 0 || i >= text.size() || text[i] != end) return std::nullopt;
    text.remove_prefix(i + 1);
    return value;
}

// The bytes shown by the whole reply blocks in `text`; nullopt when a
// block is not whole (a line missing, cut or out of place). The tail after
// the last block is still on its way.
std::optional<Bytes> shown_bytes(std::string_view text) {
    Bytes shown;
    for (size_t end; (end = text.find("\n\n")) != std::string_view::npos; text.remove_prefix(end + 2)) {
        std::string_view block = text.substr(0, end + 1);
        if (!take(block, "Callback  recebeu size= ") || !take_number(block, '\n') ||
            !take(block, "Recebido retorno com "))
            return std::nullopt;
        const auto count = take_number(block, ' ');
        if (!count || !take(block, "bytes\nDados=")) return std::nullopt;
        for (int i = 0; i < *count; ++i) {
            const auto b = take_number(block, ' ');
            if (!b) return std::nullopt;
            shown.push_back(static_cast<unsigned char>(*b));
        }
        if (block != "\n") return std::nullopt;
    }
    return shown;
}

// Reads at most `limit` bytes that are waiting, without waiting.
void read_some(int fd, std::string& into, size_t limit) {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    const ssize_t n = ::read(fd, buf, std::min(limit, sizeof buf));
    if (n > 0) into.append(buf, static_cast<size_t>(n));
}

TEST_F(ProgramTest, ListenerOutputReachesASlowReaderWhole) {
    Pty line;
    use_comx(line.slave_path());
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const UniqueFd reader(ends[0]), writer(ends[1]);
    const int capacity = ::fcntl(writer.get(), F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);

    ChildProgram listener("reply_listener", {}, wd_.path(), writer.get(), STDERR_FILENO);
    std::string out;
    for (const auto until = Clock::now() + 5s; out.size() < kHead.size() && Clock::now() < until;) {
        read_some(reader.get(), out, kHead.size() - out.size());
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(out, kHead);

    // Full: the listener's next write waits until the test has read all of this.
    const std::string filler(static_cast<size_t>(capacity), '#');
    ASSERT_EQ(::write(writer.get(), filler.data(), filler.size()), capacity);
    out.clear();

    // Eight replies of 12 bytes, 1 to 96 in all, every 200 ms; afterwards a
    // closing reply {255} now and then, until it shows: a reply announced
    // while the loop prints is shown only with the next one.
    Bytes expected;
    const auto start = Clock::now();
    auto next_reply = start + 100ms;
    auto next_read = start;
    int replies = 0;
    const auto deadline = start + 20s;
    std::optional<Bytes> shown = Bytes{};
    while (Clock::now() < deadline) {
        line.write_master({0x55});  // between frames: dropped by the receiver
        if (Clock::now() >= next_reply) {
            Bytes payload;
            if (replies < 8) {
                for (int i = 1; i <= 12; ++i) payload.push_back(static_cast<unsigned char>(replies * 12 + i));
                expected.insert(expected.end(), payload.begin(), payload.end());
            } else {
                payload = {255};
            }
            line.write_master(frame_of(payload));
            ++replies;
            next_reply += replies < 8 ? 200ms : 1200ms;
        }
        // 32 bytes every 20 ms: the filler alone takes more than two seconds.
        if (Clock::now() >= next_read) {
            read_some(reader.get(), out, 32);
            next_read += 20ms;
        }
        if (out.size() > filler.size()) {
            shown = shown_bytes(std::string_view(out).substr(filler.size()));
            if (!shown || (!shown->empty() && shown->back() == 255)) break;
        }
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(out.size(), filler.size());
    EXPECT_EQ(out.substr(0, filler.size()), filler);
    ASSERT_TRUE(shown.has_value()) << "not whole reply blocks:\n" << out.substr(filler.size());
    ASSERT_GT(shown->size(), expected.size()) << out.substr(filler.size());
    EXPECT_EQ(Bytes(shown->begin(), shown->begin() + static_cast<long>(expected.size())), expected);
    EXPECT_EQ(Bytes(shown->begin() + static_cast<long>(expected.size()), shown->end()),
              Bytes(shown->size() - expected.size(), 255));
    EXPECT_TRUE(listener.running());
}

}  // namespace
