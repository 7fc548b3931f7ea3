// A printer that answers each frame from the host with the next answer of a
// script (ACK, NAK or silence) and records every frame it read.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "instance_fixture.h"

namespace kovra::test {

enum class Answer { Ack, Nak, Silent };

// Reads the master side on its own thread from construction to destruction, so a test should not
// read the line itself meanwhile. It borrows the descriptor, which must stay open until the
// destructor has joined the thread.
class ScriptedPrinter {
public:
    // Once the script is used up, each further frame gets `then`; an empty script with Ack
    // acknowledges everything.
    ScriptedPrinter(int master, std::vector<Answer> script, Answer then = Answer::Silent)
        : master_(master), script_(std::move(script)), then_(then), thread_([this] { run(); }) {}
    ~ScriptedPrinter() {
        stop_ = true;
        thread_.join();
    }
    std::vector<Bytes> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    void run() {
        Bytes current;
        bool in_frame = false, awaiting_checksum = false;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            // The 10 ms limit lets the loop notice stop_ on a quiet line.
            if (poll(&p, 1, 10) <= 0) continue;
            unsigned char buf[512];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            for (ssize_t i = 0; i < n; ++i) {
                const unsigned char b = buf[i];
                if (!in_frame) {
                    if (b == KOVRA_STX) {
                        in_frame = true;
                        current.assign(1, b);
                    }
                    continue;
                }
                current.push_back(b);
                // The byte after ETX ends the frame whatever its value, even if it equals STX or
                // ETX. The state lives outside the read loop, so a frame split over several reads
                // is still put together.
                if (awaiting_checksum) {
                    in_frame = awaiting_checksum = false;
                    answer(current);
                } else if (b == KOVRA_ETX) {
                    awaiting_checksum = true;
                }
            }
        }
    }
    void answer(const Bytes& frame) {
        size_t index;
        {
            // Recorded before the answer goes out, so a send that returns on that answer already
            // finds its frame in frames().
            std::lock_guard lock(mutex_);
            frames_.push_back(frame);
            index = frames_.size() - 1;
        }
        const Answer a = index < script_.size() ? script_[index] : then_;
        if (a == Answer::Silent) return;
        const unsigned char byte = a == Answer::Ack ? KOVRA_ACK : KOVRA_NAK;
        (void)!write(master_, &byte, 1);
    }

    int master_;
    std::vector<Answer> script_;
    Answer then_;
    mutable std::mutex mutex_;
    std::vector<Bytes> frames_;
    std::atomic<bool> stop_{false};
    // Declared last because it starts in the initializer list: run() uses the members above, which
    // must be constructed first.
    std::thread thread_;
};

}  // namespace kovra::test
