// SPDX-License-Identifier: MIT
#include "scripted_printer.h"

#include <poll.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "kovra.h"
#include "wire/frame_receiver.h"

namespace kovra::test {
namespace {

// Plays the printer's part on a thread of its own: run() feeds the bytes read from the master to a
// FrameReceiver, stores a finished frame, then asks the script what to send back. Frame bytes lie
// end to end in wire_, and heard_ holds where each starts and what was measured on arrival. mutex_
// guards these and host_answers_, so a test can take copies while the thread is working.
// write_mutex_ is separate: it keeps a test's own write from mixing with a scripted answer.
Bytes bytes_of(Answer answer) {
    switch (answer) {
        case Answer::Ack:
            return {KOVRA_ACK};
        case Answer::Nak:
            return {KOVRA_NAK};
        case Answer::Silent:
            break;
    }
    return {};
}

}  // namespace

// With {Nak, Ack} and the default `then`, frame 0 gets a NAK, frame 1 an ACK, and frame 2 onwards
// nothing.
Script in_turn(std::vector<Answer> answers, Answer then) {
    return [answers = std::move(answers), then](const HostFrame& f) {
        return bytes_of(f.index < answers.size() ? answers[f.index] : then);
    };
}

Script always(Answer answer) {
    return [answer](const HostFrame&) { return bytes_of(answer); };
}

ScriptedPrinter::ScriptedPrinter(int master, Script script, int slave)
    : master_(master), slave_(slave), script_(std::move(script)) {
    heard_.reserve(4096);
    wire_.reserve(64 * 1024);
    thread_ = std::thread([this] { run(); });
}

ScriptedPrinter::~ScriptedPrinter() {
    // Without the flag set first, join() would wait for ever. run() looks at it between reads, so
    // a pausing script delays destruction.
    stop_ = true;
    thread_.join();
}

HostFrame ScriptedPrinter::frame_at(std::size_t index) const {
    const Record& r = heard_[index];
    const auto begin = wire_.begin() + static_cast<std::ptrdiff_t>(r.offset);
    HostFrame f{index, Bytes(begin, begin + static_cast<std::ptrdiff_t>(r.size)), {}, r.speed, r.at, r.overlapped};
    f.payload = payload_of(f.frame);
    return f;
}

std::vector<HostFrame> ScriptedPrinter::heard() const {
    std::lock_guard lock(mutex_);
    std::vector<HostFrame> out;
    for (std::size_t i = 0; i < heard_.size(); ++i) out.push_back(frame_at(i));
    return out;
}

std::vector<Bytes> ScriptedPrinter::frames() const {
    std::vector<Bytes> out;
    for (const HostFrame& f : heard()) out.push_back(f.frame);
    return out;
}

std::vector<Bytes> ScriptedPrinter::payloads() const {
    std::vector<Bytes> out;
    for (const HostFrame& f : heard()) out.push_back(f.payload);
    return out;
}

Bytes ScriptedPrinter::host_answers() const {
    std::lock_guard lock(mutex_);
    return host_answers_;
}

void ScriptedPrinter::write(const Bytes& bytes) {
    std::lock_guard lock(write_mutex_);
    write_all(master_, bytes);
}

void ScriptedPrinter::run() {
    FrameReceiver rx;
    while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        // The 10 ms limit lets a quiet line come back to the stop_ check.
        if (poll(&p, 1, 10) <= 0) continue;
        unsigned char buf[512];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) continue;
        for (ssize_t i = 0; i < n; ++i) {
            switch (rx.feed(buf[i])) {
                case FrameReceiver::Event::Frame: {
                    const auto f = rx.frame();
                    // Overlap is judged within this read alone: a frame ending at byte 6 of a
                    // 10-byte read counts, one that ends the read does not. The speed stays B0
                    // unless the slave's termios can be read.
                    Record r{0, f.size(), B0, std::chrono::steady_clock::now(), i + 1 < n};
                    if (slave_ >= 0) {
                        termios t{};
                        if (tcgetattr(slave_, &t) == 0) r.speed = cfgetospeed(&t);
                    }
                    HostFrame heard{};
                    {
                        // The copy is made under the lock but the script runs after its release,
                        // so a script may pause, or call heard(), without a deadlock.
                        std::lock_guard lock(mutex_);
                        r.offset = wire_.size();
                        wire_.insert(wire_.end(), f.begin(), f.end());
                        heard_.push_back(r);
                        heard = frame_at(heard_.size() - 1);
                    }
                    if (r.overlapped) ++overlapping_;
                    answer(heard);
                    break;
                }
                case FrameReceiver::Event::Ack:
                case FrameReceiver::Event::Nak: {
                    std::lock_guard lock(mutex_);
                    host_answers_.push_back(buf[i]);
                    break;
                }
                default:
                    break;
            }
        }
    }
}

void ScriptedPrinter::answer(const HostFrame& heard) {
    const Bytes bytes = script_(heard);
    if (bytes.empty()) return;
    try {
        write(bytes);
    } catch (const std::runtime_error&) {
        // The host's end is gone: there is no one left to answer.
    }
}

}  // namespace kovra::test
