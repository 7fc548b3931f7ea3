// SPDX-License-Identifier: MIT
#include "trace/trace_descriptor.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "trace/trace_line.h"

namespace kovra {
namespace {

// Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345.
long long monotonic_ms() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

DescriptorTrace::DescriptorTrace(UniqueFd fd, Output output)
    : owner_(::getpid()), fd_(std::move(fd)), output_(output),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_) throw std::system_error(errno, std::generic_category(), "eventfd");
    // Every signal blocked on the writer: SIGIO and the application's
    // signals go to other threads, and a reader that went away gives EPIPE
    // rather than a SIGPIPE that would end the application.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so the mask is changed around pthread_create. The
    // caller's mask is back before rc is tested, so the throw leaves it unchanged too.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int rc = pthread_create(&writer_, nullptr, &DescriptorTrace::writer_main, this);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
}

DescriptorTrace::~DescriptorTrace() {
    // In a forked child the writer does not exist.
    if (::getpid() != owner_) return;
    {
        // The writer reads ending_ in the same locked section that takes the queue, so lines
        // queued before this point still get their attempt before it exits.
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake();
    pthread_join(writer_, nullptr);
}

unsigned long DescriptorTrace::dropped() const noexcept {
    std::lock_guard lock(mutex_);
    return dropped_;
}

// Checks once a millisecond, and at least once even with a zero limit. writing_ is needed because
// the writer empties queue_ before it has written the lines.
bool DescriptorTrace::settle(std::chrono::milliseconds limit) const noexcept {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty() && !writing_) return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        const timespec ms{0, 1000000};
        nanosleep(&ms, nullptr);
    }
}

void DescriptorTrace::written(std::span<const unsigned char> bytes) noexcept {
    transfer("host>printer", host_, bytes);
}

void DescriptorTrace::read(std::span<const unsigned char> bytes) noexcept {
    transfer("printer>host", printer_, bytes);
}

// Call with mutex_ held, since it changes first_. Only the first head carries the wall clock.
std::string DescriptorTrace::head() {
    std::string wall;
    if (first_) wall = trace_wall_clock();
    first_ = false;
    return trace_head(monotonic_ms(), static_cast<long>(owner_), wall);
}

void DescriptorTrace::transfer(std::string_view direction, TraceAnnotator& annotator,
                               std::span<const unsigned char> bytes) noexcept {
    // The pid is tested before locking: a forked child may have a copy of mutex_ held by a thread
    // it does not have.
    if (bytes.empty() || ::getpid() != owner_) return;
    {
        std::lock_guard lock(mutex_);
        try {
            // Annotating under the lock keeps the annotator's byte order equal to the queue order.
            // It also runs when enqueue() then drops the line, so frame tracking stays in step
            // with the wire.
            enqueue(transfer_line(head(), direction, bytes, annotator.annotate(bytes)));
        } catch (...) {
            ++dropped_;  // out of memory
            ++dropped_unsaid_;
        }
    }
    wake();
}

void DescriptorTrace::event(std::string_view text) noexcept {
    if (::getpid() != owner_) return;
    {
        std::lock_guard lock(mutex_);
        try {
            enqueue(event_line(head(), text));
        } catch (...) {
            ++dropped_;
            ++dropped_unsaid_;
        }
    }
    wake();
}

// Call with mutex_ held. When full, the new line is dropped and the older ones stay. dropped_ is
// the running total, dropped_unsaid_ the part no note in the trace has reported yet.
void DescriptorTrace::enqueue(std::string line) noexcept {
    if (queue_.size() >= kQueueLimit) {
        ++dropped_;
        ++dropped_unsaid_;
        return;
    }
    line += '\n';
    try {
        queue_.push_back(std::move(line));
    } catch (...) {
        ++dropped_;
        ++dropped_unsaid_;
    }
}

// Wakes add up in the eventfd counter and one read clears them all. That loses nothing, because
// the writer takes the whole queue each time.
void DescriptorTrace::wake() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void* DescriptorTrace::writer_main(void* self) noexcept {
    static_cast<DescriptorTrace*>(self)->run_writer();
    return nullptr;
}

void DescriptorTrace::run_writer() noexcept {
    std::deque<std::string> batch;
    for (;;) {
        pollfd p{wake_.get(), POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
        std::uint64_t count = 0;
        // The counter is cleared before the queue is taken. In the other order, a line queued in
        // between could have its wake cleared and wait for the next one.
        [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
        bool ending;
        unsigned long unsaid;
        {
            std::lock_guard lock(mutex_);
            // batch is empty here, so the swap takes every line and leaves an empty queue. Output
            // then happens without the lock, and a slow descriptor does not hold up the threads
            // being traced.
            batch.swap(queue_);
            writing_ = !batch.empty();
            ending = ending_;
            unsaid = std::exchange(dropped_unsaid_, 0);
        }
        unsigned long lost = 0;
        for (const std::string& line : batch) {
            if (unsaid > 0) {
                std::string note;
                try {
                    note = event_line(trace_head(monotonic_ms(), static_cast<long>(owner_)),
                                      std::to_string(unsaid) + " trace lines dropped: the trace " +
                                          "output did not take them at once") + "\n";
                } catch (...) {
                }
                // Until a note gets out, it is tried again before each line. With 3 unsaid and two
                // lines, if the first note and line fail and the second pair succeeds, the note
                // says 3 and lost is 1.
                if (!note.empty() && put(note)) unsaid = 0;
            }
            if (!put(line)) ++lost;
        }
        batch.clear();
        {
            std::lock_guard lock(mutex_);
            dropped_ += lost;
            // Adds to the count rather than setting it, as callers may have dropped more
            // meanwhile. An unsaid count that found no line to precede, or whose notes failed,
            // goes back for the next batch.
            dropped_unsaid_ += lost + unsaid;
            writing_ = false;
        }
        if (ending) return;
    }
}

bool DescriptorTrace::put(const std::string& line) noexcept {
    const int fd = fd_.get();
    if (output_ == Output::poll_first) {
        pollfd p{fd, POLLOUT, 0};
        // The zero timeout makes this a test, not a wait: an output that is not ready costs the
        // line, which the caller counts as lost.
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT)) return false;
    }
    ssize_t n;
    do {
        n = output_ == Output::socket
                ? ::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                : ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    // A line cut short is not finished later: another process appending
    // to the same file could land in between.
    return n == static_cast<ssize_t>(line.size());
}

}  // namespace kovra
