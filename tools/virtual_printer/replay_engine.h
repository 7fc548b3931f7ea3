/* SPDX-License-Identifier: MIT */
// virtual_printer --replay: plays the printer's side of a recorded session.
// The host's frames are checked in order against the recording's frames,
// and its ACKs and NAKs in order against the recording's answers to replies,
// wherever they fall between frames: a multi-threaded host interleaves the
// two streams differently on every run. The printer's recorded bytes go out
// in their recorded order, each once the host has sent at least what it had
// sent in the recording when the printer wrote them, with the recorded gaps.
// A host that departs from the recording (another payload, a missing or
// extra event in one stream) is reported once; the printer then ends
// (strict) or answers like --answer ack. After the recording it answers
// like --answer ack, unless told to end there.
//
//   ReplayPrinter printer(*load_recording("field.log", error), replay, trace, report);
//   ... open printer.slave_path() as the serial port ...
//   printer.run();                  // until the recording is over or a stop
//   return printer.exit_status();   // 0, or 3 after a departure under strict
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <vector>
#include <string>

#include "host_frame_reader.h"
#include "options.h"
#include "pseudo_terminal.h"
#include "recording.h"
#include "trace.h"
#include "trace/trace_annotator.h"
#include "base/unique_fd.h"

namespace kovra::vp {

class ReplayPrinter {
public:
    // Opens the pseudo-terminal at once; throws std::runtime_error when that
    // fails. `trace` gets the --trace lines (unset: none), `report` the
    // departure message.
    ReplayPrinter(Recording recording, ReplayOptions options,
                  std::function<void(const std::string&)> trace,
                  std::function<void(const std::string&)> report);

    const std::string& slave_path() const { return pty_.slave_path; }

    // Serves on the calling thread: until a stop, a departure under strict,
    // or (with then_end) the end of the recording.
    void run();
    // Only writes to an eventfd, so a signal handler may call it.
    void request_stop() noexcept;
    // 0, or 3 once the host departed from the recording under strict.
    int exit_status() const { return status_; }

    static constexpr int kDepartedStatus = 3;

private:
    using Clock = std::chrono::steady_clock;

    struct Pending {
        PrinterWrite write;
        bool opens_run;             // its gap counts from the host event...
        Clock::time_point released; // ...that came at this time
    };

    bool following() const { return !acking_; }
    bool recording_over() const {
        return next_run_ == recording_.steps.size() && queue_.empty() &&
               frames_seen_ >= frame_steps_.size() && answers_seen_ >= answer_steps_.size();
    }
    // Releases the recorded runs that the host's progress allows, in order.
    void release_ready();
    // When the next run must be released even though the other stream lags.
    std::optional<Clock::time_point> lag_deadline() const;
    void take_bytes(const Bytes& bytes);
    void on_host_event(const HostFrameReader::Item& item);
    void depart(const HostEvent& came);
    void answer_like_ack(const HostFrameReader::Item& item);
    void release(const std::vector<PrinterWrite>& run);
    Clock::time_point due(const Pending& p) const;
    void play_due();
    void write(const Bytes& bytes);

    Recording recording_;
    ReplayOptions opts_;
    Trace trace_;
    std::function<void(const std::string&)> report_;
    PseudoTerminal pty_;
    UniqueFd stop_fd_;

    HostFrameReader reader_;
    kovra::TraceAnnotator host_notes_{true};
    kovra::TraceAnnotator printer_notes_{false};
    std::vector<size_t> frame_steps_;   // the steps with host frames, in order
    std::vector<size_t> answer_steps_;  // the steps with host answers, in order
    size_t frames_seen_ = 0;
    size_t answers_seen_ = 0;
    std::vector<std::optional<Clock::time_point>> arrived_;  // when each step's event came
    size_t next_run_ = 0;  // the step whose printer bytes go out next
    std::deque<Pending> queue_;
    Clock::time_point last_write_;
    bool acking_ = false;  // left the recording: answering like --answer ack
    bool done_ = false;
    int status_ = 0;
};

}  // namespace kovra::vp
