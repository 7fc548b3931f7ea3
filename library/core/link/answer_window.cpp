// SPDX-License-Identifier: MIT
#include "link/answer_window.h"

#include <poll.h>
#include <sys/ioctl.h>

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

AnswerWindow::Read::Read(AnswerWindow& window) noexcept
    : window_(window), hold_(window.count_lock_), start_ns_(now_ns()) {}

std::uint64_t AnswerWindow::Read::done(std::size_t bytes) noexcept {
    AnswerWindow& w = window_;
    if (bytes > 0) {
        w.previous_read_start_ns_ = w.last_read_start_ns_;
        w.last_read_start_ns_ = start_ns_;
        w.last_read_ns_.store(now_ns(), std::memory_order_release);
    }
    const std::uint64_t first = w.received_;
    w.received_ += bytes;
    hold_.unlock();
    return first;
}

void AnswerWindow::frame_ended(bool spread, std::size_t bytes) noexcept {
    bool paced = spread;
    if (!paced && baud_ != 0) {
        const std::int64_t since = last_read_ns_.load(std::memory_order_relaxed) - previous_read_start_ns_;
        const auto after_first = static_cast<std::int64_t>(bytes > 0 ? bytes - 1 : 0);
        paced = since >= characters_ns(after_first);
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
    // The input queue and the receiver's count, with no read in between,
    // give the stream position of the next byte to arrive.
    std::uint64_t fence = 0;
    {
        const std::lock_guard counted(count_lock_);
        int queued = 0;
        if (::ioctl(line, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
        fence = received_ + static_cast<std::uint64_t>(queued);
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
