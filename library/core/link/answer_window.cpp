// SPDX-License-Identifier: MIT
#include "link/answer_window.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <thread>

namespace kovra {
namespace {

std::int64_t now_ns() noexcept {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// The longest a send waits for a quiet line: a printer that talks without
// pause must not hold every send back.
constexpr std::int64_t kMostQuietWaitNs = 50'000'000;

}  // namespace

// 10 bits a character: 8 data bits, a start and a stop bit.
std::int64_t AnswerWindow::characters_ns(std::int64_t characters) const noexcept {
    return characters * 10'000'000'000 / baud_;
}

std::uint64_t AnswerWindow::read_done(std::size_t bytes) noexcept {
    if (bytes > 0) {
        previous_read_ns_ = last_read_ns_.load(std::memory_order_relaxed);
        last_read_ns_.store(now_ns(), std::memory_order_release);
    }
    const std::uint64_t first = received_.fetch_add(bytes, std::memory_order_acq_rel);
    reads_.fetch_add(1, std::memory_order_acq_rel);
    return first;
}

void AnswerWindow::frame_ended(bool spread, std::size_t bytes) noexcept {
    bool paced = spread;
    if (!paced && baud_ != 0) {
        const std::int64_t since = last_read_ns_.load(std::memory_order_relaxed) - previous_read_ns_;
        paced = since >= characters_ns(static_cast<std::int64_t>(bytes));
    }
    paced_.store(paced, std::memory_order_release);
}

void AnswerWindow::wait_for_quiet_line(int stop_fd) const noexcept {
    if (baud_ == 0 || !paced_.load(std::memory_order_acquire)) return;
    // 3.5 characters, as serial protocols leave between frames.
    const std::int64_t gap = characters_ns(7) / 2;
    const std::int64_t start = now_ns();
    for (;;) {
        const std::int64_t now = now_ns();
        const std::int64_t quiet_at = last_read_ns_.load(std::memory_order_acquire) + gap;
        if (now >= quiet_at || now - start >= kMostQuietWaitNs) return;
        // To the microsecond: at 115200 baud the gap is 0.3 ms.
        const std::int64_t left = quiet_at - now;
        const timespec wait{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
        pollfd stop{stop_fd, POLLIN, 0};
        if (::ppoll(&stop, 1, &wait, nullptr) > 0) return;
    }
}

void AnswerWindow::open(int line) noexcept {
    // A terminal's input reaches its queue through the kernel's flip buffer,
    // later; a poll that finds the queue empty moves what waits there in.
    pollfd in{line, POLLIN, 0};
    (void)::poll(&in, 1, 0);
    // The input queue and the receiver's count read while no read is in
    // progress give the stream position of the next byte to arrive.
    std::uint64_t fence = 0;
    for (int tries = 0;; ++tries) {
        const std::uint64_t before = reads_.load(std::memory_order_acquire);
        const std::uint64_t taken = received_.load(std::memory_order_acquire);
        int queued = 0;
        if (::ioctl(line, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
        const std::uint64_t after = reads_.load(std::memory_order_acquire);
        fence = taken + static_cast<std::uint64_t>(queued);
        if ((before == after && before % 2 == 0) || tries == 1000) break;
        std::this_thread::yield();
    }
    const std::uint64_t number = (window_.load(std::memory_order_relaxed) >> kPositionBits) + 1;
    answer_.store(0, std::memory_order_release);
    window_.store((number << kPositionBits) | (fence & kClosed), std::memory_order_release);
}

void AnswerWindow::close() noexcept {
    const std::uint64_t number = window_.load(std::memory_order_relaxed) >> kPositionBits;
    window_.store((number << kPositionBits) | kClosed, std::memory_order_release);
}

AnswerWindow::Verdict AnswerWindow::offer(unsigned char byte, std::uint64_t position,
                                          int line) noexcept {
    const std::uint64_t window = window_.load(std::memory_order_acquire);
    const std::uint64_t from = window & kClosed;
    if (from == kClosed) return Verdict::NoTransmission;
    if ((position & kClosed) < from) return Verdict::BeforeFrame;
    // On a serial device the printer cannot have answered a frame that is
    // still leaving the port. A pseudo-terminal has no output queue and says 0.
    int unsent = 0;
    if (::ioctl(line, TIOCOUTQ, &unsent) == 0 && unsent > 0) return Verdict::FrameQueued;
    const auto number = static_cast<std::uint32_t>(window >> kPositionBits);
    answer_.store((number << 8) | byte, std::memory_order_release);
    return Verdict::Answer;
}

unsigned char AnswerWindow::answer() const noexcept {
    const std::uint32_t number =
        static_cast<std::uint32_t>(window_.load(std::memory_order_acquire) >> kPositionBits);
    const std::uint32_t last = answer_.load(std::memory_order_acquire);
    return (last >> 8) == number ? static_cast<unsigned char>(last & 0xFF) : 0;
}

const char* stale_reason(AnswerWindow::Verdict verdict) noexcept {
    switch (verdict) {
        case AnswerWindow::Verdict::NoTransmission: return "no transmission waits";
        case AnswerWindow::Verdict::BeforeFrame: return "it came before the frame went out";
        case AnswerWindow::Verdict::FrameQueued: return "the frame is still leaving the port";
        case AnswerWindow::Verdict::Answer: break;
    }
    return "";
}

}  // namespace kovra
