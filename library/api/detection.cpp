// SPDX-License-Identifier: MIT
// Printer detection: probes every port at every speed for an ACK and records
// the first pair that answers in KOVRA.ini.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "port/detection_progress.h"
#include "port/direct_port.h"
#include "base/last_error.h"
#include "trace/wire_trace.h"
#include "kovra.h"
#include "port/port_tables.h"
#include "port/probe_frame.h"
#include "base/unique_fd.h"

namespace {

using kovra::WireTrace;

using kovra::kProbeFrame;
constexpr int kAttempts = 3;
// Compared in whole seconds, so an attempt waits more than 4 and at most 5.
constexpr time_t kAnswerSeconds = 5;

// A clock that a change of the date cannot stretch or cut short.
time_t whole_seconds_now() noexcept {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// One probe and its wait. Only ACK counts; anything else the device says,
// NAK included, is noise to be read past.
bool probe_answered(int fd, WireTrace* trace) noexcept {
    const time_t deadline = whole_seconds_now() + kAnswerSeconds;
    // Left-overs of an earlier probe must not count as this one's answer.
    (void)tcflush(fd, TCIFLUSH);
    if (::write(fd, kProbeFrame.data(), kProbeFrame.size()) <= 0) return false;
    if (trace) trace->written(kProbeFrame);
    do {
        // An interrupted nap or read only means looking again sooner.
        (void)usleep(1000);
        unsigned char byte = 0;
        if (::read(fd, &byte, 1) == 1) {
            if (trace) trace->read({&byte, 1});
            if (byte == KOVRA_ACK) return true;
        }
    } while (whole_seconds_now() < deadline);
    if (trace) trace->event("answer timed out");
    return false;
}

}  // namespace

extern "C" KOVRA_API int KOVRA_DetectarECF(void) {
    kovra::ErrnoScope errno_scope;
    // Ports skipped on the way to the printer are no failure of the call.
    const kovra::FailureSnapshot before;
    const auto trace = kovra::WireTrace::from_environment();
    int opened = 0;
    for (int port = 0; port < kovra::kPortCount; ++port) {
        for (int speed = 0; speed < kovra::kSpeedCount; ++speed) {
            kovra::report_detection_progress(
                port, speed, (kovra::kPortCount - port) * kovra::kSpeedCount - speed);
            // Scoped to the pair: never more than one candidate open. A port
            // in use by another process fails at once and is skipped.
            kovra::UniqueFd fd = kovra::open_port_index(port, speed, O_CLOEXEC);
            if (!fd) continue;
            ++opened;
            if (trace)
                trace->event("probing " + std::string(*kovra::port_name(port)) + " at " +
                             std::string(*kovra::speed_name(speed)) + " baud");
            // Non-blocking and without O_ASYNC: detection must never raise
            // SIGIO, whose default action would end the process.
            (void)fcntl(fd.get(), F_SETOWN, getpid());
            (void)fcntl(fd.get(), F_SETFL, O_NONBLOCK);
            for (int attempt = 0; attempt < kAttempts; ++attempt) {
                if (probe_answered(fd.get(), trace.get())) {
                    fd.reset();
                    before.restore();
                    return write_config(port, speed);
                }
            }
        }
    }
    if (opened == 0) {
        // The reason of the last port tried says why, e.g. a missing ports.ini.
        const std::string last = kovra::last_error_text();
        kovra::fail(ENODEV, "no port could be opened (COM1-COM4, COMX, COMY); the last: %s",
                    last.c_str());
        return 0;
    }
    kovra::fail(ETIMEDOUT, "no printer answered the probe on any port (COM1-COM4, COMX, COMY) at any speed");
    return 0;
}

extern "C" KOVRA_API void detectarECF_signal_handler(int) {}
