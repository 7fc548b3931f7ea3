// SPDX-License-Identifier: MIT
#include <malloc.h>
#include <poll.h>
#include <time.h>

#include "instance_fixture.h"
#include "resources.h"
#include "scripted_printer.h"

namespace kovra::test {
namespace {

using clock_type = std::chrono::steady_clock;

// The tests compare this count and the thread count before and after a teardown, so a baseline has
// to be taken while no instance is open.
size_t open_descriptors() { return open_fds().size(); }
size_t threads() { return thread_count(); }

// Sums the CPU time of every thread in the process, so a library thread that spins shows up even
// while the test thread sleeps.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST_F(InstanceTest, TeardownIsPromptOnASilentLineAndReleasesEverything) {
    open_instance();  // warm-up: sanitizer runtimes start helper threads lazily
    KOVRA_DestruirInterface();
    const size_t fds = open_descriptors();
    const size_t thread_count = threads();
    open_instance();
    // An open instance runs exactly two threads of its own.
    EXPECT_EQ(threads(), thread_count + 2);
    std::this_thread::sleep_for(50ms);
    const auto start = clock_type::now();
    KOVRA_DestruirInterface();
    EXPECT_LT(clock_type::now() - start, 100ms);
    EXPECT_EQ(main_data, nullptr);
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_EQ(threads(), thread_count);
}

TEST_F(InstanceTest, HungUpLineDoesNotSpinAndSendsFail) {
    open_instance();
    pty.close_master();
    std::this_thread::sleep_for(100ms);
    const double before = cpu_seconds();
    std::this_thread::sleep_for(1s);
    // Less than a tenth of one core over the second slept; a loop polling a hung-up descriptor
    // without pause would use close to 1.0.
    EXPECT_LT(cpu_seconds() - before, 0.1);
    const auto start = clock_type::now();
    EXPECT_EQ(KOVRA_EnviarComando("A"), 0);
    EXPECT_LT(clock_type::now() - start, 1s);
    const auto teardown = clock_type::now();
    KOVRA_DestruirInterface();
    EXPECT_LT(clock_type::now() - teardown, 100ms);
}

TEST_F(InstanceTest, TeardownWhilePrinterSendsFrames) {
    std::atomic<bool> flooding{true};
    open_instance();
    std::thread printer([&] {
        const Bytes frame = frame_of({0x41, 0x42, 0x43});
        // Never blocks: once the instance has ended nobody reads the line.
        while (flooding) {
            // The 10 ms limit lets the loop see `flooding` turn false even when the line stays
            // full.
            pollfd p{pty.master(), POLLOUT, 0};
            if (poll(&p, 1, 10) == 1) (void)!write(pty.master(), frame.data(), frame.size());
            (void)pty.read_master(1, 0ms);
        }
    });
    Announcements::wait_for(20);
    const auto start = clock_type::now();
    KOVRA_DestruirInterface();
    EXPECT_LT(clock_type::now() - start, 100ms);
    // Nothing is announced for an ended instance.
    const size_t announced = Announcements::snapshot().size();
    // Gives a late callback time to show up as a higher count.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Announcements::snapshot().size(), announced);
    flooding = false;
    printer.join();
}

TEST_F(InstanceTest, RepeatedCyclesLeakNothing) {
    // Lives through both baselines and all cycles, so its own thread does not count as a leak.
    ScriptedPrinter printer(pty.master(), always(Answer::Ack));
    auto cycle = [] {
        ASSERT_EQ(KOVRA_ConfigurarInterface(Announcements::record), 1);
        ASSERT_EQ(KOVRA_EnviarComando("*46"), 1);
        KOVRA_DestruirInterface();
    };
    for (int i = 0; i < 10; ++i) cycle();  // warm-up: first allocations of the runtime
    const size_t fds = open_descriptors();
    const size_t thread_count = threads();
    const size_t heap = mallinfo2().uordblks;
    for (int i = 0; i < 1000; ++i) {
        cycle();
        // The assertions inside `cycle` return from the lambda only, so the loop has to stop here.
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_EQ(threads(), thread_count);
    // The allowance is 65536 bytes over 1000 cycles, so a steady leak of 66 bytes per cycle
    // (66000) already fails.
    EXPECT_LT(mallinfo2().uordblks, heap + 64 * 1024);
    // One frame for each of the 10 warm-up and 1000 measured cycles, so a single retransmission
    // would break the count.
    EXPECT_EQ(printer.frames().size(), 1010u);
}

}  // namespace
}  // namespace kovra::test
