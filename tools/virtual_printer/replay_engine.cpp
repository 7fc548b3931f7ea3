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
}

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
        play_due();
        if (following() && recording_over()) {
            trace_.note("end of the recording");
            if (!opts_.then_ack) {
                wait_until_taken(pty_, stop_fd_.get(), kLingerLimit);
                return;
            }
            acking_ = true;
        }
        int timeout_ms = -1;
        if (!queue_.empty()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(due(queue_.front()) - Clock::now());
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
    if (next_ == recording_.steps.size() || !came.same_as(recording_.steps[next_].event)) {
        depart(came);
        if (!done_) answer_like_ack(item);
        return;
    }
    release(recording_.steps[next_++].answer);
}

void ReplayPrinter::depart(const HostEvent& came) {
    std::string text = "replay departs from the recording at host event " + std::to_string(next_ + 1);
    if (next_ < recording_.steps.size()) {
        const HostEvent& expected = recording_.steps[next_].event;
        text += " (line " + std::to_string(expected.line) + "): the recording has " +
                expected.describe() + " from the host, but " + came.describe() + " came";
    } else {
        text += ": the recording has no more host events, but " + came.describe() + " came";
    }
    if (opts_.strict) {
        text += "; ending (--strict)";
        status_ = kDepartedStatus;
        done_ = true;
    } else {
        text += "; answering like --answer ack from here on";
        acking_ = true;
        queue_.clear();
    }
    trace_.note(text);
    if (report_) report_(text);
}

void ReplayPrinter::answer_like_ack(const HostFrameReader::Item& item) {
    if (item.kind != HostFrameReader::Kind::frame) return;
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

ReplayPrinter::Clock::time_point ReplayPrinter::due(const Pending& p) const {
    const auto base = p.opens_run ? std::max(p.released, last_write_) : last_write_;
    return base + std::min(p.write.gap, opts_.max_gap);
}

void ReplayPrinter::play_due() {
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
    last_write_ = Clock::now();
}

}  // namespace kovra::vp
