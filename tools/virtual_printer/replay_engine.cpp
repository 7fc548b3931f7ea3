// SPDX-License-Identifier: MIT
#include "replay_engine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "kovra.h"

namespace kovra::vp {
namespace {

constexpr std::chrono::seconds kWriteLimit{1};
constexpr std::chrono::seconds kLingerLimit{2};
// How long printer bytes wait for the host's other stream, once the event
// they follow has come: a host that will not send what it sent in the
// recording until it sees these bytes must not stall the replay.
constexpr std::chrono::seconds kLagLimit{1};

}  // namespace

ReplayPrinter::ReplayPrinter(Recording recording, ReplayOptions options,
                             std::function<void(const std::string&)> trace,
                             std::function<void(const std::string&)> report)
    : recording_(std::move(recording)),
      opts_(std::move(options)),
      trace_(std::move(trace)),
      report_(std::move(report)),
      pty_(open_pseudo_terminal()),
      stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!stop_fd_) throw std::runtime_error("eventfd failed");
    // Splits the step indexes by stream: for the steps frame, ACK, frame, frame_steps_ gets 0 and
    // 2 and answer_steps_ gets 1.
    for (size_t i = 0; i < recording_.steps.size(); ++i)
        (recording_.steps[i].event.is_answer() ? answer_steps_ : frame_steps_).push_back(i);
    arrived_.resize(recording_.steps.size());
}

// The main poll, a blocked write and the final linger all watch this descriptor. Nothing here
// reads the count back, so it stays readable after one call and later waits end too.
void ReplayPrinter::request_stop() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_fd_.get(), &one, sizeof one);
}

void ReplayPrinter::run() {
    last_write_ = Clock::now();
    trace_.note("replaying " + opts_.file + ": " + std::to_string(recording_.steps.size()) +
                " host events");
    release(recording_.opening);
    Bytes chunk;
    while (!done_) {
        release_ready();
        play_due();
        if (following() && recording_over()) {
            if (!opts_.then_ack) {
                trace_.note("end of the recording");
                wait_until_taken(pty_, stop_fd_.get(), kLingerLimit);
                return;
            }
            trace_.note("end of the recording; answering like --answer ack from here on");
            acking_ = true;
        }
        // The wait ends at the earlier of the next queued write and the lag limit; with neither
        // pending, -1 waits without a time limit.
        std::optional<Clock::time_point> wake;
        if (!queue_.empty()) wake = due(queue_.front());
        if (const auto lag = lag_deadline(); lag && (!wake || *lag < *wake)) wake = lag;
        int timeout_ms = -1;
        if (wake) {
            // Rounded up: 0.4 ms cut down to 0 would make the loop spin until the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now());
            timeout_ms = static_cast<int>(std::max<long long>(0, left.count()));
        }
        const LineWait event = wait_for_host(pty_, stop_fd_.get(), timeout_ms, chunk);
        if (event == LineWait::stopped) return;
        if (*ending_note(event) != '\0') {
            trace_.note(ending_note(event));
            return;
        }
        if (event == LineWait::bytes) take_bytes(chunk);
    }
}

void ReplayPrinter::take_bytes(const Bytes& bytes) {
    trace_.transfer("host>printer", bytes, host_notes_.annotate(bytes));
    for (unsigned char b : bytes) {
        // A strict departure in the middle of a chunk leaves the rest of its bytes unprocessed.
        if (done_) return;
        if (auto item = reader_.feed(b)) on_host_event(*item);
    }
}

void ReplayPrinter::on_host_event(const HostFrameReader::Item& item) {
    if (acking_) {
        answer_like_ack(item);
        return;
    }
    const HostEvent came = HostEvent::from(item, 0);
    const bool answer = came.is_answer();
    const std::vector<size_t>& stream = answer ? answer_steps_ : frame_steps_;
    size_t& seen = answer ? answers_seen_ : frames_seen_;
    if (seen >= stream.size() && opts_.then_ack) {
        // The session went on after the recording: not a departure.
        ++seen;
        answer_like_ack(item);
        return;
    }
    // The size test comes first because it guards the index into the stream.
    if (seen == stream.size() || !came.same_as(recording_.steps[stream[seen]].event)) {
        depart(came);
        if (!done_) answer_like_ack(item);
        return;
    }
    arrived_[stream[seen]] = Clock::now();
    ++seen;
    release_ready();
}

// Releases answers strictly in recorded order, each once both streams have reached its counts. For
// the steps frame, ACK, frame, the last answer needs two frames and one ACK; if the second frame
// overtakes the ACK, its answer is held until the ACK comes or kLagLimit has passed since that
// frame arrived.
void ReplayPrinter::release_ready() {
    while (following() && next_run_ < recording_.steps.size()) {
        const RecordedStep& step = recording_.steps[next_run_];
        const bool caught_up = frames_seen_ >= step.frames && answers_seen_ >= step.answers;
        const bool lagged = arrived_[next_run_] && Clock::now() >= *arrived_[next_run_] + kLagLimit;
        if (!caught_up && !lagged) return;
        if (!caught_up)
            trace_.note("host event " + std::to_string(next_run_ + 1) +
                        ": the host's other stream is behind the recording; its bytes go out anyway");
        release(step.answer);
        ++next_run_;
    }
}

std::optional<ReplayPrinter::Clock::time_point> ReplayPrinter::lag_deadline() const {
    if (!following() || next_run_ >= recording_.steps.size() || !arrived_[next_run_])
        return std::nullopt;
    return *arrived_[next_run_] + kLagLimit;
}

void ReplayPrinter::depart(const HostEvent& came) {
    const bool answer = came.is_answer();
    const std::vector<size_t>& stream = answer ? answer_steps_ : frame_steps_;
    const size_t seen = answer ? answers_seen_ : frames_seen_;
    const char* what = answer ? "answer" : "frame";
    std::string text = "replay departs from the recording at host " + std::string(what) + " " +
                       std::to_string(seen + 1);
    if (seen < stream.size()) {
        const HostEvent& expected = recording_.steps[stream[seen]].event;
        text += " (line " + std::to_string(expected.line) + "): the recording has " +
                expected.describe() + " from the host, but " + came.describe() + " came";
    } else {
        text += ": the recording has no more host " + std::string(what) + "s, but " +
                came.describe() + " came";
    }
    if (opts_.strict) {
        text += "; ending (--strict)";
        status_ = kDepartedStatus;
        done_ = true;
    } else {
        text += "; answering like --answer ack from here on";
        acking_ = true;
        // Recorded writes still waiting would otherwise mix with the live answers.
        queue_.clear();
    }
    trace_.note(text);
    if (report_) report_(text);
}

void ReplayPrinter::answer_like_ack(const HostFrameReader::Item& item) {
    if (item.kind != HostFrameReader::Kind::frame) return;
    // The payload is also empty for a frame the decoder refuses, so that gets a NAK, as an
    // overflowing one does.
    const bool good = !item.overflow && !HostEvent::from(item, 0).payload.empty();
    write({good ? static_cast<unsigned char>(KOVRA_ACK) : static_cast<unsigned char>(KOVRA_NAK)});
}

void ReplayPrinter::release(const std::vector<PrinterWrite>& run) {
    const auto now = Clock::now();
    bool first = true;
    for (const auto& w : run) {
        queue_.push_back({w, first, now});
        first = false;
    }
}

// The first write of a run counts its gap from its release or the last write, whichever is later;
// the others count from the write before. Released at 1000 ms with gaps of 30 and 20, and the last
// write at 900, a run is due at 1030 and then, if written on time, at 1050. max_gap caps each gap.
ReplayPrinter::Clock::time_point ReplayPrinter::due(const Pending& p) const {
    const auto base = p.opens_run ? std::max(p.released, last_write_) : last_write_;
    return base + std::min(p.write.gap, opts_.max_gap);
}

void ReplayPrinter::play_due() {
    // Worked out afresh on each pass, since write() moves last_write_.
    while (!queue_.empty() && due(queue_.front()) <= Clock::now()) {
        const Bytes bytes = std::move(queue_.front().write.bytes);
        queue_.pop_front();
        write(bytes);
    }
}

void ReplayPrinter::write(const Bytes& bytes) {
    trace_.transfer("printer>host", bytes, printer_notes_.annotate(bytes));
    if (!write_to_host(pty_, bytes, stop_fd_.get(), kWriteLimit))
        trace_.note("write gave up: the host is not reading");
    // Set after a failed write too, so later gaps count from the end of the attempt.
    last_write_ = Clock::now();
}

}  // namespace kovra::vp
