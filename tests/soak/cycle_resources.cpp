// SPDX-License-Identifier: MIT
// Configure/teardown cycles against the emulated printer, with descriptors,
// threads and resident memory reported before the first measured cycle and
// after the last. Each cycle also sends one command and fetches its reply,
// unless --bare. Usage: cycle_resources [CYCLES] [--bare]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "soak_support.h"
#include "work_dir.h"

using namespace kovra::soak;

namespace {

// Only the descriptor and thread counts decide the exit code; the memory figures are printed for
// the reader to compare.
struct Figures {
    size_t fds, threads;
    long rss_kb, hwm_kb;
    size_t heap;
};

Figures measure() {
    return {open_descriptors(), thread_count(), status_kb("VmRSS"), status_kb("VmHWM"),
            heap_in_use()};
}

void print(const char* when, const Figures& f) {
    std::printf("%-6s descriptors %zu  threads %zu  VmRSS %ld kB  VmHWM %ld kB  heap in use %zu B\n",
                when, f.fds, f.threads, f.rss_kb, f.hwm_kb, f.heap);
}

// Atomic because the callback runs on the library's manager thread while main polls the count.
std::atomic<long> g_replies{0};
void on_reply(int) { g_replies.fetch_add(1); }

}  // namespace

int main(int argc, char** argv) {
    long cycles = 10000;
    bool bare = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--bare") == 0) bare = true;
        else cycles = std::atol(argv[i]);
    }
    if (cycles < 1) {
        std::fprintf(stderr, "usage: cycle_resources [CYCLES] [--bare]\n");
        return 2;
    }

    kovra::test::WorkDir dir;
    kovra::vp::Options o;
    o.reply = kovra::vp::ReplyMode::echo;
    o.keep_log = false;  // memory must stay flat on the printer's side too
    kovra::vp::VirtualPrinter printer(o);
    printer.start();
    dir.write_ports_ini(printer.slave_path());
    dir.write_settings("COMX", "115200");

    long failures = 0;
    auto cycle = [&] {
        if (KOVRA_ConfigurarInterface(on_reply) != 1) {
            ++failures;
            return;
        }
        if (!bare) {
            const long before = g_replies.load();
            if (KOVRA_EnviarComando("#cycle") != 1) ++failures;
            for (int i = 0; i < 200 && g_replies.load() == before; ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            unsigned char buf[LINK_BUFFER_SIZE];
            if (KOVRA_ObterRetorno(buf, sizeof buf, 1) <= 0) ++failures;
        }
        KOVRA_DestruirInterface();
    };

    for (int i = 0; i < 10; ++i) cycle();  // first-use allocations of the runtime
    const Figures start = measure();
    print("start", start);
    const auto t0 = Clock::now();
    for (long i = 0; i < cycles; ++i) cycle();
    const std::chrono::duration<double> took = Clock::now() - t0;
    const Figures end = measure();
    print("end", end);
    std::printf("%ld cycles%s in %.1f s, %ld failed calls\n", cycles,
                bare ? " (configure/teardown only)" : " (configure, send, reply, teardown)",
                took.count(), failures);
    const bool flat = end.fds == start.fds && end.threads == start.threads;
    std::printf("%s\n", flat ? "descriptors and threads unchanged" : "RESOURCES CHANGED");
    return flat && failures == 0 ? 0 : 1;
}
