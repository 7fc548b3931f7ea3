// SPDX-License-Identifier: MIT
// Fast detection: every candidate port probed in parallel with a short
// answer window; the first in scan order that ACKs is reported, and no file
// is written.
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/last_error.h"
#include "kovra.h"
#include "port/parallel_probe.h"
#include "port/port_list.h"
#include "port/port_tables.h"
#include "settings/alias_paths.h"

namespace {

// The part of KOVRA_Deteccao this version fills.
constexpr size_t kKnownSize = offsetof(KOVRA_Deteccao, skipped) + sizeof(KOVRA_Deteccao::skipped);

struct Candidate {
    std::string path;
    int port_index;  // 0-5, or -1 for another listed port
    std::string stable_name;
};

// The device a path leads to, for telling two names of one port apart;
// stat follows links and opens nothing.
std::optional<dev_t> device_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
    return st.st_rdev;
}

// Scan order: COM1-COM4 where their nodes exist, COMX and COMY from
// ports.ini, then every other listed port; each device once.
std::vector<Candidate> candidates() {
    std::vector<Candidate> out;
    std::vector<dev_t> seen;
    const auto listed = kovra::list_ports(kovra::system_root());
    const auto stable_name_of = [&](std::optional<dev_t> dev) -> std::string {
        if (!dev || !listed) return {};
        for (const auto& p : *listed)
            if (device_of(p.device) == dev) return p.stable_name;
        return {};
    };
    const auto add = [&](const std::string& path, int index, bool must_exist) {
        const auto dev = device_of(path);
        if (dev) {
            for (const dev_t d : seen)
                if (d == *dev) return;
            seen.push_back(*dev);
        } else if (must_exist) {
            return;
        }
        out.push_back({path, index, stable_name_of(dev)});
    };
    for (int i = 0; i < 4; ++i) {
        struct stat st {};
        const std::string path(*kovra::fixed_device(i));
        if (::stat(path.c_str(), &st) == 0) add(path, i, false);
    }
    // ports.ini is read afresh: detection is often run right after editing it.
    for (int i = 4; i < 6; ++i)
        if (const auto path = kovra::alias_device(i, i == 4)) add(*path, i, false);
    if (listed)
        for (const auto& p : *listed) add(p.device, -1, true);
    return out;
}

void copy_text(char* to, size_t capacity, const std::string& text) {
    std::snprintf(to, capacity, "%s", text.c_str());
}

int detect(KOVRA_Deteccao* d) {
    const int window_ms = d->answer_window_ms == 0 ? KOVRA_JANELA_PADRAO_MS : d->answer_window_ms;
    d->port_index = -1;
    d->speed_index = -1;
    d->baud = 0;
    d->ports_probed = 0;
    d->device[0] = d->device_path[0] = d->skipped[0] = '\0';

    const std::vector<Candidate> ports = candidates();
    std::vector<std::string> paths;
    for (const auto& c : ports) paths.push_back(c.path);
    const auto probe = kovra::probe_in_parallel(paths, std::chrono::milliseconds(window_ms));

    std::string skipped;
    std::string unanswered;
    for (size_t i = 0; i < ports.size(); ++i) {
        const auto& r = probe.results[i];
        if (r.outcome == kovra::ProbeOutcome::skipped) {
            skipped += r.reason + "\n";
        } else {
            ++d->ports_probed;
            if (r.outcome == kovra::ProbeOutcome::nak_only) unanswered += "; " + r.reason;
        }
    }
    copy_text(d->skipped, sizeof d->skipped, skipped);
    if (probe.winner >= 0) {
        const Candidate& found = ports[static_cast<size_t>(probe.winner)];
        const int speed = probe.results[static_cast<size_t>(probe.winner)].speed_index;
        d->port_index = found.port_index;
        d->speed_index = speed;
        d->baud = std::stoi(std::string(*kovra::speed_name(speed)));
        copy_text(d->device, sizeof d->device, found.stable_name.empty() ? found.path : found.stable_name);
        copy_text(d->device_path, sizeof d->device_path, found.path);
        return 1;
    }
    if (ports.empty()) {
        kovra::fail(ENODEV, "no serial port to probe: none of /dev/ttyS0-3, no COMX or COMY in ports.ini, none listed");
        return 0;
    }
    std::string why;
    for (const auto& r : probe.results)
        if (r.outcome == kovra::ProbeOutcome::skipped) why += (why.empty() ? "" : "; ") + r.reason;
    kovra::fail(d->ports_probed == 0 ? ENODEV : ETIMEDOUT,
                "no printer answered the probe within %d ms on %d port%s at any speed%s%s%s", window_ms,
                d->ports_probed, d->ports_probed == 1 ? "" : "s", unanswered.c_str(),
                why.empty() ? "" : "; skipped: ", why.c_str());
    return 0;
}

}  // namespace

extern "C" KOVRA_API int KOVRA_DetectarRapido(KOVRA_Deteccao* detection) {
    kovra::ErrnoScope errno_scope;
    if (detection == nullptr) return kovra::fail_with(0, EINVAL, "KOVRA_DetectarRapido: null detection record");
    if (detection->size < kKnownSize) {
        kovra::fail(EINVAL, "KOVRA_DetectarRapido: size %u is less than this version's record (%zu bytes; set size = sizeof(KOVRA_Deteccao))",
                    detection->size, kKnownSize);
        return 0;
    }
    if (detection->answer_window_ms < 0 || detection->answer_window_ms > KOVRA_JANELA_MAXIMA_MS) {
        kovra::fail(EINVAL, "KOVRA_DetectarRapido: answer window %d ms out of range (1-%d, 0 for %d)",
                    detection->answer_window_ms, KOVRA_JANELA_MAXIMA_MS, KOVRA_JANELA_PADRAO_MS);
        return 0;
    }
    // Ports missing or held on the way to the printer are no failure of the call.
    const kovra::FailureSnapshot before;
    try {
        const int found = detect(detection);
        if (found == 1) before.restore();
        return found;
    } catch (...) {
        kovra::fail(ENOMEM, "KOVRA_DetectarRapido: out of memory");
        return 0;
    }
}
