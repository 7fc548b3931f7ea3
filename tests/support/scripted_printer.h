/* SPDX-License-Identifier: MIT */
// A printer on the master side of a test's pseudo-terminal that follows a
// script: it cuts the host's frames as the library's own receiver does
// (FrameReceiver), records each, and writes back what the script answers.
// Tests that need a printer's whole behaviour use virtual_printer instead.
#pragma once

#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "line_bytes.h"

namespace kovra::test {

// One frame from the host, as the printer read it.
struct HostFrame {
    std::size_t index;  // 0 for the first frame the printer read
    Bytes frame;        // STX through checksum byte, as on the wire
    Bytes payload;      // what the library's decoder finds in it; empty when rejected
    speed_t speed;      // the line's output speed then (B0 when the printer has no slave to look at)
    std::chrono::steady_clock::time_point at;
    bool overlapped;  // more bytes from the host were already waiting behind it
};

// What the printer writes back to a frame, nothing when empty. Runs on the
// printer's thread, so a pause in it paces the printer.
using Script = std::function<Bytes(const HostFrame&)>;

enum class Answer { Ack, Nak, Silent };
// The i-th frame gets answers[i], every later one `then`.
Script in_turn(std::vector<Answer> answers, Answer then = Answer::Silent);
Script always(Answer answer);

class ScriptedPrinter {
public:
    // Reads `master` until destroyed. `slave`, when given, is a descriptor on
    // the line's far end whose termios tell each frame's speed.
    ScriptedPrinter(int master, Script script, int slave = -1);
    ~ScriptedPrinter();
    ScriptedPrinter(const ScriptedPrinter&) = delete;
    ScriptedPrinter& operator=(const ScriptedPrinter&) = delete;

    std::vector<HostFrame> heard() const;
    std::vector<Bytes> frames() const;
    std::vector<Bytes> payloads() const;
    // ACK and NAK bytes from the host between frames: its answers to the
    // printer's own frames.
    Bytes host_answers() const;
    // Frames read while more bytes from the host were already waiting: the
    // host did not wait for the answer.
    int overlapping_frames() const { return overlapping_.load(); }
    // Writes to the host whole, between the script's answers, waiting for
    // room on a full line; throws when the line is gone.
    void write(const Bytes& bytes);

private:
    // A frame as kept: its bytes are in wire_.
    struct Record {
        std::size_t offset, size;
        speed_t speed;
        std::chrono::steady_clock::time_point at;
        bool overlapped;
    };
    HostFrame frame_at(std::size_t index) const;  // with mutex_ held
    void run();
    void answer(const HostFrame& heard);

    int master_;
    int slave_;
    Script script_;
    mutable std::mutex mutex_;
    std::mutex write_mutex_;
    // Room for a few thousand frames is taken up front, so that a test
    // that measures its own heap sees no growth of the printer's.
    std::vector<Record> heard_;
    Bytes wire_;
    Bytes host_answers_;
    std::atomic<int> overlapping_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;  // last: starts once the rest is in place
};

}  // namespace kovra::test
