/* SPDX-License-Identifier: MIT */
// The wire trace that writes to a descriptor: a file opened for appending,
// a FIFO, a terminal or standard error. Tracing never holds up the link:
// the link's threads only put finished lines in a bounded queue, under the
// trace's own short lock, and a thread of the trace writes them without
// ever waiting for the descriptor. A line that finds the queue full or the
// descriptor unwilling (a stalled reader, a paused terminal, a full disk)
// is dropped and counted; the next line that goes out says how many.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "trace/trace_annotator.h"
#include "base/unique_fd.h"
#include "trace/wire_trace.h"

namespace kovra {

class DescriptorTrace final : public WireTrace {
public:
    // How `fd` takes a write that must not wait.
    enum class Output {
        nonblocking,  // its own open file description with O_NONBLOCK, or a regular file
        socket,       // send() with MSG_DONTWAIT
        poll_first,   // shared blocking description: written only when poll says it has room
    };
    // Lines waiting for the writer at most.
    static constexpr std::size_t kQueueLimit = 1024;

    // Starts the writer thread; throws std::system_error when it cannot.
    DescriptorTrace(UniqueFd fd, Output output);
    // Writes what the descriptor takes at once, and ends the writer.
    ~DescriptorTrace() override;

    void written(std::span<const unsigned char> bytes) noexcept override;
    void read(std::span<const unsigned char> bytes) noexcept override;
    void event(std::string_view text) noexcept override;

    // Lines dropped so far.
    unsigned long dropped() const noexcept;
    // Waits up to `limit` until the writer has dealt with every line queued
    // so far; false when it has not.
    bool settle(std::chrono::milliseconds limit) const noexcept;

private:
    void transfer(std::string_view direction, TraceAnnotator& annotator,
                  std::span<const unsigned char> bytes) noexcept;
    // Under mutex_: the line's head, the wall clock on the first line.
    std::string head();
    // Under mutex_.
    void enqueue(std::string line) noexcept;
    void wake() noexcept;

    static void* writer_main(void* self) noexcept;
    void run_writer() noexcept;
    // On the writer: the whole line at once, or false.
    bool put(const std::string& line) noexcept;

    const pid_t owner_;  // a forked child's copy writes nothing
    UniqueFd fd_;
    const Output output_;
    UniqueFd wake_;  // eventfd: lines queued, or the end

    mutable std::mutex mutex_;
    std::deque<std::string> queue_;
    bool first_ = true;
    bool ending_ = false;
    bool writing_ = false;  // the writer holds lines taken from the queue
    unsigned long dropped_ = 0;         // in total
    unsigned long dropped_unsaid_ = 0;  // not yet reported in the trace
    TraceAnnotator host_{true};
    TraceAnnotator printer_{false};

    pthread_t writer_{};
};

}  // namespace kovra
