// The interface instance: the open port, the reply pipe, the two threads and
// what they share. main_data points at `data`; the library reaches the rest
// through current_instance().
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kovra.h"
#include "unique_fd.h"

namespace kovra {

// Wakes a send that waits for the printer's ACK or NAK.
class AnswerSignal {
public:
    void notify() noexcept;
    // Waits until ackNakFlag is not 0 or the deadline passes; returns the flag.
    unsigned char wait_until(std::chrono::steady_clock::time_point deadline) noexcept;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

struct Instance {
    interface_data data{};  // first member: main_data points here

    UniqueFd port;
    UniqueFd reply_read;
    UniqueFd reply_write;
    UniqueFd stop;  // eventfd, readable once teardown has begun
    std::atomic<bool> stopping{false};

    // One frame, or one answer byte, on the wire at a time.
    std::mutex write_mutex;
    AnswerSignal answer;

    // Owned by the manager thread.
    UniqueFd frame_read;
    UniqueFd frame_write;
    pthread_t receiver{};

    // Start-up hand-shake between set-up and the manager thread.
    std::mutex start_mutex;
    std::condition_variable start_cv;
    enum class Start { Pending, Running, Failed } start_state = Start::Pending;

    // Writes one answer byte (ACK or NAK) unless the instance is ending.
    void write_answer(unsigned char byte) noexcept;
    bool write_frame(const unsigned char* frame, int length) noexcept;
};

// The open instance, or null.
Instance* current_instance() noexcept;
void set_current_instance(Instance* instance) noexcept;

}  // namespace kovra
