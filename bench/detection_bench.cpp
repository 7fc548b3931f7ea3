// SPDX-License-Identifier: MIT
// detection_bench: the full scan (KOVRA_DetectarECF) and the fast one
// (KOVRA_DetectarRapido) side by side on the same pseudo-terminal setups,
// inside a private /dev where pseudo-terminals stand for /dev/ttyS0-3 (the
// machine's own UARTs are never opened). Needs root for the mount
// namespace.
//
// Setups: a printer answering only at 115200 on COM4 with COM1-COM3
// silent; six silent ports (COM1-COM4, COMX and COMY). The full scan waits
// 4-5 s per silent attempt, so its runs take minutes: --fast-only leaves
// them out.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kovra.h"
#include "printer_engine.h"
#include "private_ports.h"
#include "pty.h"

namespace {

using Clock = std::chrono::steady_clock;
using kovra::test::Pty;

struct Found {
    // The scan's own return value, where 1 means that a printer was found.
    int result = 0;
    std::string where;  // "COM4 115200" or the reason
};

// Pseudo-terminals for COM1-COM4 (silent unless a printer takes the place),
// and for COMX and COMY when `aliases`.
class Setup {
public:
    // A printer_port of -1 matches no index, so all four fixed ports get a silent pseudo-terminal.
    // With 3, indices 0 to 2 are silent and the printer's slave is bound as the fourth. The
    // printer is started before its path is bound, so it can already answer when a scan opens the
    // port.
    Setup(int printer_port, unsigned printer_baud, bool aliases) {
        for (int i = 0; i < 4; ++i) {
            std::string slave;
            if (i == printer_port) {
                kovra::vp::Options o;
                o.speed = printer_baud;
                o.keep_log = false;
                printer_ = std::make_unique<kovra::vp::VirtualPrinter>(std::move(o));
                printer_->start();
                slave = printer_->slave_path();
            } else {
                // Held in silent_ for as long as the Setup lives, because the path bound below
                // refers to this pseudo-terminal.
                silent_.push_back(std::make_unique<Pty>());
                slave = silent_.back()->slave_path();
            }
            std::string why;
            if (!kovra::test::bind_fixed_port(i, slave, &why)) {
                std::fprintf(stderr, "detection_bench: %s\n", why.c_str());
                std::exit(1);
            }
        }
        std::string ports;
        if (aliases) {
            for (int i = 0; i < 2; ++i) {
                silent_.push_back(std::make_unique<Pty>());
                ports += silent_.back()->slave_path() + "\n";
            }
        }
        // Runs without aliases too: the empty text then removes the file, so a row without COMX
        // and COMY cannot pick up the aliases of an earlier one.
        write_file("ports.ini", ports);
    }
    // The ports are unbound while their pseudo-terminals still exist; the members are destroyed
    // only after this body. Both files go as well, so the next Setup starts from an empty
    // directory.
    ~Setup() {
        for (int i = 0; i < 4; ++i) kovra::test::unbind_fixed_port(i);
        if (printer_) printer_->stop();
        ::unlink("ports.ini");
        ::unlink("KOVRA.ini");
    }

private:
    // Replaces the file, or leaves none at all when the text is empty.
    static void write_file(const char* name, const std::string& text) {
        ::unlink(name);
        if (text.empty()) return;
        if (FILE* f = std::fopen(name, "w")) {
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
    }
    std::unique_ptr<kovra::vp::VirtualPrinter> printer_;
    std::vector<std::unique_ptr<Pty>> silent_;
};

// Gives the port and speed that the full scan left in the settings file, or "?" when they cannot
// be read back. full_scan calls it only after a result of 1.
std::string settings_found() {
    char port[10] = "", speed[10] = "";
    return read_config_file(port, speed) == 1 ? std::string(port) + " " + speed : "?";
}

Found fast_scan() {
    KOVRA_Deteccao d{};
    // The structure is zeroed and its size filled in before the call, so the library receives no
    // indeterminate field.
    d.size = sizeof d;
    Found f;
    f.result = KOVRA_DetectarRapido(&d);
    if (f.result == 1) {
        static const char* const names[] = {"COM1", "COM2", "COM3", "COM4", "COMX", "COMY"};
        // An index from 0 to 5 selects a name; a negative one means the port has no entry in the
        // table, and the device path is shown instead.
        f.where = d.port_index >= 0 ? names[d.port_index] : d.device;
        f.where += ' ';
        f.where += std::to_string(d.baud);
    } else {
        f.where = "none, ";
        f.where += std::to_string(d.ports_probed);
        f.where += " ports";
    }
    return f;
}

// The settings file is removed first, so what settings_found reads afterwards can only come from
// this scan.
Found full_scan() {
    ::unlink("KOVRA.ini");
    Found f;
    f.result = KOVRA_DetectarECF();
    f.where = f.result == 1 ? settings_found() : "none";
    return f;
}

struct Row {
    const char* setup;
    int printer_port;  // -1: none
    unsigned printer_baud;
    bool aliases;
    double target_s;  // for the fast scan
};

// Each run gets a fresh Setup, built before the clock starts and torn down after the time is
// taken, so neither counts. The row shows the outcome of the last run only.
void measure(const Row& row, const char* scan, const std::function<Found()>& run, int runs,
             double target_s) {
    std::vector<double> seconds;
    Found last;
    for (int i = 0; i < runs; ++i) {
        const Setup setup(row.printer_port, row.printer_baud, row.aliases);
        const auto start = Clock::now();
        last = run();
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    // For an even count this is the upper of the two middle values: with 10 runs it is index 5,
    // the sixth smallest.
    const double median = seconds[seconds.size() / 2];
    // The target is held against the slowest run, not the median, so one slow run is enough to
    // miss it. A target of 0 leaves the column blank.
    std::printf("%-38s %-5s %4d %8.3f %8.3f %8.3f  %-14s %s\n", row.setup, scan, runs, median,
                seconds.front(), seconds.back(), last.where.c_str(),
                target_s <= 0 ? "" : seconds.back() <= target_s ? "target met" : "TARGET MISSED");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bool full = true;
    int runs = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--fast-only") {
            full = false;
        } else if (a == "--runs" && i + 1 < argc) {
            // Text that is not a number becomes 0 in atoi and is raised to 1, so measure has at
            // least one time to sort. A --runs with no value after it falls through to the usage
            // text and exit status 2.
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::printf("Usage: detection_bench [--fast-only] [--runs N]\n"
                        "Times the full and the fast detection on pseudo-terminals bound as\n"
                        "/dev/ttyS0-3 in a private /dev (needs root). --runs: fast runs per\n"
                        "setup (default 10); the full scan runs once per setup.\n");
            return a == "--help" ? 0 : 2;
        }
    }
    // Before any thread exists.
    std::string why;
    if (!kovra::test::enter_private_ports(&why)) {
        std::fprintf(stderr, "detection_bench: %s\n", why.c_str());
        return 1;
    }
    // ports.ini and KOVRA.ini are used by relative name, so the working directory decides which
    // files are touched.
    char scratch[] = "/tmp/kovra-detection-bench-XXXXXX";
    if (::mkdtemp(scratch) == nullptr || ::chdir(scratch) != 0) {
        std::perror("detection_bench: scratch directory");
        return 1;
    }
    const Row rows[] = {
        {"115200 on COM4, COM1-COM3 silent", 3, 115200, false, 1.0},
        {"six silent ports (COM1-4, COMX, COMY)", -1, 0, true, 1.5},
    };
    std::printf("%-38s %-5s %4s %8s %8s %8s  %-14s\n", "setup", "scan", "runs", "median s", "min s",
                "max s", "found");
    for (const Row& row : rows) {
        measure(row, "fast", fast_scan, runs, row.target_s);
        // The full scan runs once and has no target, hence the 0.
        if (full) measure(row, "full", full_scan, 1, 0);
    }
    (void)::chdir("/");
    (void)::rmdir(scratch);
    return 0;
}
