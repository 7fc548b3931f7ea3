// SPDX-License-Identifier: MIT
// The answer window on its own, over a pipe as the line: an ACK that the
// receiver has read but not yet counted when a send opens its window came
// before the frame, however long the receiver is held up in between.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "base/unique_fd.h"
#include "kovra.h"
#include "link/answer_window.h"

namespace kovra::test {
namespace {

using namespace std::chrono_literals;
using Verdict = AnswerWindow::Verdict;

struct Pipe {
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }
    void put(unsigned char byte) const { ASSERT_EQ(::write(write_end.get(), &byte, 1), 1); }
    unsigned char take() const {
        unsigned char byte = 0;
        EXPECT_EQ(::read(read_end.get(), &byte, 1), 1);
        return byte;
    }
    UniqueFd read_end, write_end;
};

// The receiver reads a stale ACK, then the machine holds it up before it
// counts the byte; meanwhile the next send opens its window.
TEST(AnswerWindow, AByteReadButNotYetCountedCameBeforeTheFrame) {
    for (const auto held_up : {0ms, 30ms}) {
        AnswerWindow window;
        window.set_baud(9600);
        Pipe line;
        line.put(KOVRA_ACK);
        std::optional<AnswerWindow::Read> reading(window);
        const unsigned char byte = line.take();

        std::atomic<bool> opened{false};
        std::thread send([&] {
            window.open(line.read_end.get());
            opened = true;
        });
        std::this_thread::sleep_for(held_up);
        // The window opens only once the read has been counted: a fault
        // would have opened it by now, with the ACK inside.
        EXPECT_FALSE(opened.load()) << "held up " << held_up.count() << " ms";
        const std::uint64_t position = reading->done(1);
        send.join();
        EXPECT_EQ(window.offer(byte, position, line.read_end.get()), Verdict::BeforeFrame)
            << "held up " << held_up.count() << " ms";
        EXPECT_EQ(window.answer(), 0);

        // The printer's answer, after the frame went out, counts.
        line.put(KOVRA_ACK);
        reading.emplace(window);
        const unsigned char answer = line.take();
        const std::uint64_t at = reading->done(1);
        EXPECT_EQ(window.offer(answer, at, line.read_end.get()), Verdict::Answer);
        EXPECT_EQ(window.answer(), KOVRA_ACK);
    }
}

// Bytes still queued when the window opens came before the frame too; with
// no transmission open, nothing is an answer.
TEST(AnswerWindow, QueuedBytesAndNoTransmissionAreStale) {
    AnswerWindow window;
    Pipe line;
    line.put(KOVRA_ACK);
    EXPECT_EQ(window.offer(KOVRA_ACK, 0, line.read_end.get()), Verdict::NoTransmission);
    window.open(line.read_end.get());
    AnswerWindow::Read reading(window);
    const unsigned char byte = line.take();
    EXPECT_EQ(window.offer(byte, reading.done(1), line.read_end.get()), Verdict::BeforeFrame);
    window.close();
    EXPECT_EQ(window.offer(KOVRA_NAK, 1, line.read_end.get()), Verdict::NoTransmission);
}

}  // namespace
}  // namespace kovra::test
