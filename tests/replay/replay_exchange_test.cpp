// SPDX-License-Identifier: MIT
// Reproducing a session: an application's exchange with a faulty printer is
// recorded, and replayed from the recording the same application steps get
// the same send results and the same replies, and the library sees the same
// bytes on its line.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kovra.h"
#include "line_bytes.h"
#include "printer_run.h"
#include "work_dir.h"

namespace {

using namespace std::chrono_literals;
using kovra::test::Bytes;
using kovra::test::PrinterRun;
using kovra::test::WorkDir;

// Lengths announced to the reply callback, on the library's thread.
struct Announced {
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline std::vector<int> lengths;
    static void record(int length) {
        {
            std::lock_guard lock(mutex);
            lengths.push_back(length);
        }
        changed.notify_all();
    }
};

// What the application saw at each step.
struct Step {
    int sent = 0;
    std::vector<int> announced;
    Bytes fetched;
    bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Step& s) {
    os << "{sent " << s.sent << ", announced";
    for (int n : s.announced) os << " " << n;
    return os << ", fetched " << kovra::test::hex(s.fetched) << "}";
}

std::vector<Bytes> payloads() {
    Bytes escapes{'E', 0x02, 0x03, 0x06, 0x10, 0x15, 0x1B, 'E'};
    Bytes runs(60, 'A');
    runs.insert(runs.end(), 40, 'B');
    Bytes long_one;
    for (int i = 0; i < 300; ++i) long_one.push_back(static_cast<unsigned char>('0' + i % 75));
    return {{'S', 'T', 'A', 'T', 'U', 'S'}, escapes, runs, long_one, {'#', '1'},
            {'#', '2'}, {'#', '3'}, {'#', '4'}, {'#', '5'}, {'#', '6'}};
}

// The application: sends each payload and takes its echo before the next.
// A step ends when the send failed, or when the echo is all in; since the
// library answers a reply before it announces it, the line is then quiet.
std::vector<Step> run_application(const std::string& device) {
    {
        std::lock_guard lock(Announced::mutex);
        Announced::lengths.clear();
    }
    EXPECT_EQ(KOVRA_ConfigurarPorta(device.c_str(), 9600, Announced::record), 1) << KOVRA_UltimoErro();
    std::vector<Step> steps;
    for (const Bytes& p : payloads()) {
        Step step;
        size_t seen = 0;
        {
            std::lock_guard lock(Announced::mutex);
            seen = Announced::lengths.size();
        }
        step.sent = KOVRA_EnviarDados(p.data(), static_cast<int>(p.size()));
        if (step.sent == 1) {
            std::unique_lock lock(Announced::mutex);
            Announced::changed.wait_for(lock, 10s, [&] {
                size_t total = 0;
                for (size_t i = seen; i < Announced::lengths.size(); ++i)
                    total += static_cast<size_t>(Announced::lengths[i]);
                return total >= p.size();
            });
        }
        {
            std::lock_guard lock(Announced::mutex);
            step.announced.assign(Announced::lengths.begin() + static_cast<std::ptrdiff_t>(seen),
                                  Announced::lengths.end());
        }
        unsigned char buf[LINK_BUFFER_SIZE];
        while (const int n = KOVRA_ObterRetorno(buf, sizeof buf, 0)) step.fetched.insert(step.fetched.end(), buf, buf + n);
        steps.push_back(std::move(step));
    }
    KOVRA_DestruirInterface();
    return steps;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every byte of one direction in a trace, in order, whatever the chunks.
Bytes direction_bytes(const std::string& trace, const std::string& direction) {
    Bytes out;
    std::istringstream in(trace);
    for (std::string l; std::getline(in, l);) {
        const size_t at = l.find(" " + direction + " ");
        if (at == std::string::npos) continue;
        std::istringstream hexes(l.substr(at + direction.size() + 2, l.find("  ", at) - at - direction.size() - 2));
        for (std::string h; hexes >> h;) out.push_back(static_cast<unsigned char>(std::stoi(h, nullptr, 16)));
    }
    return out;
}

TEST(ReplayExchange, TheSameStepsGetTheSameResultsFromTheRecording) {
    WorkDir dir;
    // Faults that keep every reply coming in the end, so that each step can
    // wait for its echo; this seed makes some of each.
    const std::string recorded = dir.path() + "/field.log";
    std::vector<Step> original;
    {
        PrinterRun printer(dir.path(), "field.tty",
                           {"--reply", "echo", "--trace", "--chaos", "11", "--chaos-rates",
                            "nak=0.2,noise=0.15,flip=0.15,drop=0.1,dup_ack=0.15,back_to_back=0.25,"
                            "repeat=0.4"});
        setenv("KOVRA_TRACE", recorded.c_str(), 1);
        original = run_application(printer.link());
    }
    const std::string library_trace = read_file(recorded);
    ASSERT_NE(library_trace.find("-- transmission 2 of 3"), std::string::npos)
        << "no frame of the host was refused: pick another seed\n" << library_trace;
    ASSERT_NE(library_trace.find("host>printer 15  NAK"), std::string::npos)
        << "no reply was refused: pick another seed\n" << library_trace;
    const std::string printer_trace = dir.path() + "/field.tty.err";

    for (const auto& [what, recording] : {std::pair{"the library's trace", recorded},
                                          std::pair{"the printer's trace", printer_trace}}) {
        SCOPED_TRACE(what);
        const std::string replayed = dir.path() + "/replayed.log";
        std::remove(replayed.c_str());
        PrinterRun printer(dir.path(), "office.tty", {"--replay", recording, "--strict", "--then-end"});
        setenv("KOVRA_TRACE", replayed.c_str(), 1);
        EXPECT_EQ(run_application(printer.link()), original);
        // The whole recording played, and the host never left it.
        const auto status = printer.wait(10s);
        const std::string again = read_file(replayed);
        EXPECT_EQ(status, 0) << printer.errors() << "recorded:\n"
                             << library_trace << "replayed:\n" << again;
        for (const char* direction : {"host>printer", "printer>host"}) {
            SCOPED_TRACE(direction);
            EXPECT_EQ(direction_bytes(again, direction), direction_bytes(library_trace, direction));
        }
    }
    unsetenv("KOVRA_TRACE");
}

}  // namespace
