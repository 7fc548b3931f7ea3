// Printer detection: probes every port at every speed for an ACK and records
// the first pair that answers in KOVRA.ini.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <ctime>

#include "detection_progress.h"
#include "kovra.h"
#include "port_tables.h"
#include "unique_fd.h"

namespace {

// The frame of the payload "*46": STX, 2A 34 36, ETX, checksum.
constexpr std::array<unsigned char, 6> kProbe{0x02, 0x2A, 0x34, 0x36, 0x03, 0x99};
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
bool probe_answered(int fd) noexcept {
    const time_t deadline = whole_seconds_now() + kAnswerSeconds;
    // Left-overs of an earlier probe must not count as this one's answer.
    (void)tcflush(fd, TCIFLUSH);
    if (::write(fd, kProbe.data(), kProbe.size()) <= 0) return false;
    do {
        // An interrupted nap or read only means looking again sooner.
        (void)usleep(1000);
        unsigned char byte = 0;
        if (::read(fd, &byte, 1) == 1 && byte == KOVRA_ACK) return true;
    } while (whole_seconds_now() < deadline);
    return false;
}

}  // namespace

extern "C" KOVRA_API int KOVRA_DetectarECF(void) {
    for (int port = 0; port < kovra::kPortCount; ++port) {
        for (int speed = 0; speed < kovra::kSpeedCount; ++speed) {
            kovra::report_detection_progress(
                port, speed, (kovra::kPortCount - port) * kovra::kSpeedCount - speed);
            // Scoped to the pair: never more than one candidate open.
            kovra::UniqueFd fd(KOVRA_AbrirUART(port, speed));
            if (!fd) continue;
            // Non-blocking and without O_ASYNC: detection must never raise
            // SIGIO, whose default action would end the process.
            (void)fcntl(fd.get(), F_SETOWN, getpid());
            (void)fcntl(fd.get(), F_SETFL, O_NONBLOCK);
            for (int attempt = 0; attempt < kAttempts; ++attempt) {
                if (probe_answered(fd.get())) {
                    fd.reset();
                    return write_config(port, speed);
                }
            }
        }
    }
    return 0;
}

extern "C" KOVRA_API void detectarECF_signal_handler(int) {}
