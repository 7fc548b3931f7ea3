// A printer on the master side of a test pty that answers each host frame
// with a scripted answer, and can send reply frames of its own.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "wire/frame_receiver.h"
#include "kovra.h"
#include "line_bytes.h"
#include "pty.h"

namespace kovra::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LinePrinter {
public:
    // `answer` gets each host frame's payload and returns the byte to send
    // back (ACK, NAK) or 0 for silence. Host ACK/NAK bytes go to `host_answers`.
    LinePrinter(int master, std::function<unsigned char(const Bytes&)> answer)
        : master_(master), answer_(std::move(answer)), thread_([this] { run(); }) {}
    ~LinePrinter() {
        stop_ = true;
        thread_.join();
    }
    std::vector<Bytes> payloads() const {
        std::lock_guard lock(mutex_);
        return payloads_;
    }
    Bytes host_answers() const {
        std::lock_guard lock(mutex_);
        return host_answers_;
    }
    // Bytes from the host that arrived while a frame was still unanswered.
    int overlapping_frames() const { return overlapping_.load(); }
    // Writes to the host whole, between the printer's own answers, waiting
    // for room on a full line.
    void write(const Bytes& bytes) {
        std::lock_guard lock(write_mutex_);
        write_all(master_, bytes);
    }

private:
    void run() {
        FrameReceiver rx;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            unsigned char buf[512];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            for (ssize_t i = 0; i < n; ++i) {
                switch (rx.feed(buf[i])) {
                    case FrameReceiver::Event::Frame: {
                        const auto f = rx.frame();
                        const Bytes payload = payload_of(Bytes(f.begin(), f.end()));
                        {
                            std::lock_guard lock(mutex_);
                            payloads_.push_back(payload);
                        }
                        // Anything more already waiting means the host did not wait.
                        if (i + 1 < n) ++overlapping_;
                        const unsigned char a = answer_(payload);
                        if (a != 0) write({a});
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

    int master_;
    std::function<unsigned char(const Bytes&)> answer_;
    mutable std::mutex mutex_;
    std::mutex write_mutex_;
    std::vector<Bytes> payloads_;
    Bytes host_answers_;
    std::atomic<int> overlapping_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

inline Bytes text_bytes(const char* text) { return Bytes(text, text + std::strlen(text)); }

// Milliseconds that `f` took.
template <class F>
long long elapsed_ms(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace kovra::test
