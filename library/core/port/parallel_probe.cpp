// SPDX-License-Identifier: MIT
#include "port/parallel_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/last_error.h"
#include "base/path_text.h"
#include "base/unique_fd.h"
#include "kovra.h"
#include "port/port_io.h"
#include "port/port_open.h"
#include "port/port_tables.h"
#include "port/probe_frame.h"
#include "port/signal_action.h"

namespace kovra {
namespace {

using Clock = std::chrono::steady_clock;

// Puts the port's settings back before it is closed: detection must leave
// every port it touched as it found it.
class SettingsRestore {
public:
    explicit SettingsRestore(int fd) noexcept : fd_(fd), saved_(::tcgetattr(fd, &before_) == 0) {}
    ~SettingsRestore() {
        // Unsent probe bytes would make the close wait for the line to drain.
        (void)::tcflush(fd_, TCIOFLUSH);
        if (saved_) (void)::tcsetattr(fd_, TCSANOW, &before_);
    }
    SettingsRestore(const SettingsRestore&) = delete;
    SettingsRestore& operator=(const SettingsRestore&) = delete;

private:
    int fd_;
    termios before_{};
    bool saved_;
};

enum class Heard { ack, nak, nothing, stopped, gone };

// Writes the probe within the window, waiting for room if the line is full.
bool write_probe(int fd, int stop_fd, Clock::time_point deadline) noexcept {
    size_t done = 0;
    while (done < kProbeFrame.size()) {
        const ssize_t n = ::write(fd, kProbeFrame.data() + done, kProbeFrame.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        if (wait_for(fd, POLLOUT, stop_fd, deadline) != WaitResult::Ready) return false;
    }
    return true;
}

// One probe at the speed the port is set to. Only ACK counts; anything else
// is read past, and a NAK remembered for the reason.
Heard probe_once(int fd, int stop_fd, std::chrono::milliseconds window) noexcept {
    const auto deadline = Clock::now() + window;
    // Left-overs of an earlier speed must not count as this one's answer.
    (void)::tcflush(fd, TCIFLUSH);
    if (!write_probe(fd, stop_fd, deadline)) return Heard::nothing;
    bool nak = false;
    for (;;) {
        switch (wait_for(fd, POLLIN, stop_fd, deadline)) {
            case WaitResult::Stopped: return Heard::stopped;
            case WaitResult::TimedOut: return nak ? Heard::nak : Heard::nothing;
            case WaitResult::Failed: return Heard::gone;
            case WaitResult::Ready: break;
        }
        unsigned char bytes[64];
        const ssize_t n = ::read(fd, bytes, sizeof bytes);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return Heard::gone;  // hung up: no use waiting on it
        for (ssize_t i = 0; i < n; ++i) {
            if (bytes[i] == KOVRA_ACK) return Heard::ack;
            if (bytes[i] == KOVRA_NAK) nak = true;
        }
    }
}

ProbeResult probe_port(const std::string& path, std::chrono::milliseconds window, int stop_fd) {
    ProbeResult result;
    const auto skipped = [&](std::string reason) {
        result.outcome = ProbeOutcome::skipped;
        result.reason = std::move(reason);
        return result;
    };
    UniqueFd fd = open_exclusive_port(path.c_str(), O_CLOEXEC);
    if (!fd) return skipped(last_error_text());
    const SettingsRestore restore(fd.get());
    bool nak = false;
    for (int speed = 0; speed < kSpeedCount; ++speed) {
        if (apply_raw_line_settings(fd.get(), *speed_constant(speed), IGNPAR) != 0)
            return skipped(shown_path(path) + ": cannot apply the line settings: " + errno_text(errno));
        switch (probe_once(fd.get(), stop_fd, window)) {
            case Heard::ack:
                result.outcome = ProbeOutcome::answered;
                result.speed_index = speed;
                return result;
            case Heard::stopped: return result;  // cancelled
            case Heard::gone: return skipped(shown_path(path) + ": the line hung up");
            case Heard::nak: nak = true; break;
            case Heard::nothing: break;
        }
    }
    result.outcome = nak ? ProbeOutcome::nak_only : ProbeOutcome::silent;
    result.reason = shown_path(path) + (nak ? ": answered NAK only, never ACK" : ": no answer at any speed");
    return result;
}

// What the threads share: their results and which are done.
struct Board {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ProbeResult> results;
    std::vector<bool> done;

    // The first path in order that answered, once every path before it is
    // done; -1 when none answered and all are done; nullopt while open.
    std::optional<int> decided() const {
        for (size_t i = 0; i < done.size(); ++i) {
            if (!done[i]) return std::nullopt;
            if (results[i].outcome == ProbeOutcome::answered) return static_cast<int>(i);
        }
        return -1;
    }
};

// Wakes every probe still waiting, then (as the threads are destroyed
// after it) each is joined: no thread outlives the call.
struct StopOnExit {
    int fd;
    ~StopOnExit() {
        const unsigned char wake = 1;
        while (::write(fd, &wake, 1) < 0 && errno == EINTR) {
        }
    }
};

}  // namespace

ParallelProbe probe_in_parallel(const std::vector<std::string>& paths, std::chrono::milliseconds window) {
    ParallelProbe out;
    Board board;
    board.results.resize(paths.size());
    board.done.assign(paths.size(), false);
    int stop_pipe[2];
    if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        for (auto& r : board.results) {
            r.outcome = ProbeOutcome::skipped;
            r.reason = std::string("cannot make a pipe: ") + errno_text(errno);
        }
        out.results = std::move(board.results);
        return out;
    }
    const UniqueFd stop_read(stop_pipe[0]), stop_write(stop_pipe[1]);

    auto run = [&board, &paths, window, stop = stop_read.get()](size_t i) {
        ProbeResult r;
        try {
            r = probe_port(paths[i], window, stop);
        } catch (...) {
            r.outcome = ProbeOutcome::skipped;
            r.reason = "out of memory";
        }
        const std::lock_guard lock(board.mutex);
        board.results[i] = std::move(r);
        board.done[i] = true;
        board.changed.notify_all();
    };
    std::vector<size_t> not_started;
    {
        std::vector<std::jthread> threads;
        const StopOnExit stop_on_exit{stop_write.get()};
        {
            // The probing threads never take a signal meant for the application.
            const AsyncSignalsBlocked blocked;
            for (size_t i = 0; i < paths.size(); ++i) {
                try {
                    threads.emplace_back(run, i);
                } catch (...) {
                    not_started.push_back(i);
                }
            }
        }
        // Without a thread of its own a port is probed here, after the others started.
        for (const size_t i : not_started) run(i);
        std::unique_lock lock(board.mutex);
        board.changed.wait(lock, [&] { return board.decided().has_value(); });
        out.winner = *board.decided();
    }
    out.results = std::move(board.results);
    return out;
}

}  // namespace kovra
