// What message_sender and reply_listener share: the reply callback, the
// length it announces, and the loop that prints every announced reply.
#pragma once

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <atomic>

#include "kovra.h"

namespace kovra::programs {

// Length of the last payload announced. The callback stores it on the
// library's manager thread; the main thread reads and resets it.
inline std::atomic<int> flag{0};

inline void callback(int size) { flag.store(size); }

// Sleeps the whole second even when SIGIO (installed without SA_RESTART)
// cuts the sleep short, so the loop keeps its one-second rhythm.
inline void sleep_one_second() {
    timespec until{};
    (void)clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += 1;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// Once a second: when a reply was announced, fetch whatever waits and show
// it. Never returns; the program runs until it is killed.
[[noreturn]] inline void reply_loop() {
    unsigned char reply[1024];
    for (;;) {
        sleep_one_second();
        const int announced = flag.load();
        if (announced <= 0) continue;
        std::printf("Callback  recebeu size= %d\n", announced);
        const int n = KOVRA_ObterRetorno(reply, 100, 10);
        std::printf("Recebido retorno com %d bytes\n", n);
        std::printf("Dados=");
        for (int i = 0; i < n; ++i) std::printf("%d ", reply[i]);
        std::puts("\n");
        // A reply announced since the fetch is not announced again: its
        // bytes wait in the pipe for the fetch after the next announcement.
        flag.store(0);
    }
}

}  // namespace kovra::programs
