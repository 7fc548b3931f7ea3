// SPDX-License-Identifier: MIT
#include "port/detection_progress.h"

#include <atomic>

namespace kovra {
namespace {
// Holds one process-wide observer in an atomic pointer; a report loads it once, so the null check
// and the call see the same function.
std::atomic<DetectionProgress> g_observer{nullptr};
}  // namespace

void set_detection_progress(DetectionProgress observer) noexcept { g_observer.store(observer); }

void report_detection_progress(int port_index, int speed_index, int pairs_left) noexcept {
    if (const DetectionProgress observer = g_observer.load()) observer(port_index, speed_index, pairs_left);
}

}  // namespace kovra
