/* SPDX-License-Identifier: MIT */
// Which ACK or NAK answers the frame that a send waits for. ACK and NAK
// carry no number, so an answer byte counts only when it can be the
// printer's answer to that frame: read while the transmission waits, after
// every byte that had arrived before the frame went out, and with the frame
// no longer in the port's output queue. Anything else (a printer repeating
// its ACK after a reply, a noise byte) is stale: it shows in ackNakFlag and
// the trace, and costs the send nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace kovra {

class AnswerWindow {
public:
    // At set-up, before the threads start: the line's speed in baud (0 when
    // unknown), which sets the gap between frames.
    void set_baud(unsigned baud) noexcept { baud_ = baud; }

    // Receiver: one read of the line, held from before the read until its
    // bytes are counted, so that a send opening its window meanwhile waits
    // for the count (a busy machine may hold the receiver up in between).
    class Read {
    public:
        explicit Read(AnswerWindow& window) noexcept;
        // Counts the bytes read and ends the hold: the stream position of
        // the first of them, for offer().
        std::uint64_t done(std::size_t bytes) noexcept;

    private:
        AnswerWindow& window_;
        std::unique_lock<std::mutex> hold_;
        std::int64_t start_ns_;
    };

    // Receiver, at the end of each frame of `bytes` bytes from the printer:
    // whether its bytes came over more than one read (a printer that paces
    // its bytes, as a slow line does). A frame read whole counts as paced too
    // when a line could have carried it since the read before began: its
    // first byte came after that read, its last at least bytes - 1
    // characters later. A receiver held up (a busy machine) takes a paced
    // frame in one read, and a byte the printer sends right after it may not
    // have arrived yet.
    void frame_ended(bool spread, std::size_t bytes) noexcept;

    // Send: after a frame that the printer paced, waits until the line has
    // been quiet for a gap between frames (3.5 characters at the line's
    // speed), so that a byte the printer sends right after that frame is
    // read before the transmission waits. A frame that came whole came with
    // whatever followed it at once. Bounded; returns early once `stop_fd`
    // is readable.
    void wait_for_quiet_line(int stop_fd) const noexcept;

    // Send, just before writing a frame to `line`: opens the window of a
    // new transmission. Bytes that had arrived by now cannot answer it.
    void open(int line) noexcept;
    // Send, when its wait for the transmission's answer ends.
    void close() noexcept;

    enum class Verdict { Answer, NoTransmission, BeforeFrame, FrameQueued };
    // Receiver: an ACK or NAK read at stream position `position` on `line`.
    // An Answer is stored for the waiting send.
    Verdict offer(unsigned char byte, std::uint64_t position, int line) noexcept;

    // Send: the answer to the open transmission (ACK, NAK), or 0.
    unsigned char answer() const noexcept;

private:
    std::int64_t characters_ns(std::int64_t characters) const noexcept;

    static constexpr std::uint64_t kPositionBits = 48;
    static constexpr std::uint64_t kClosed = (std::uint64_t{1} << kPositionBits) - 1;

    unsigned baud_ = 0;
    // Bytes the receiver has taken from the line: a send reads the count
    // and the line's input queue under the lock, with no read in between.
    std::mutex count_lock_;
    std::uint64_t received_ = 0;
    // When the last read with bytes ended, for the quiet line.
    std::atomic<std::int64_t> last_read_ns_{0};
    // When the last read with bytes and the one with bytes before it began
    // (receiver only).
    std::int64_t last_read_start_ns_ = 0;
    std::int64_t previous_read_start_ns_ = 0;
    std::atomic<bool> paced_{false};
    // The open transmission: its number (high 16 bits) and the first stream
    // position that may answer it (low 48 bits; kClosed: none waits).
    std::atomic<std::uint64_t> window_{kClosed};
    // The last answer: the transmission's number (high bits) and the byte.
    std::atomic<std::uint32_t> answer_{0};
};

// For the trace.
const char* stale_reason(AnswerWindow::Verdict verdict) noexcept;

}  // namespace kovra
