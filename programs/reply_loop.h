/* SPDX-License-Identifier: MIT */
// What message_sender and reply_listener share: the reply callback, the
// length it announces, and the loop that prints every announced reply.
#pragma once

#include <cerrno>
#include <ctime>

#include <atomic>
#include <string>

#include "failure_reason.h"
#include "kovra.h"
#include "whole_output.h"

namespace kovra::programs {

// Length of the last payload announced. The callback stores it on the
// library's manager thread; the main thread reads and resets it.
inline std::atomic<int> flag{0};

// Runs on the library's manager thread: it only records, it never prints.
inline void callback(int size) { flag.store(size); }

// Sleeps the whole second even when a signal cuts the sleep short, so the
// loop keeps its one-second rhythm.
inline void sleep_one_second() {
    timespec until{};
    (void)clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += 1;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// Once a second: when a reply was announced, fetch whatever waits and show
// it. Never returns; the program runs until it is killed.
[[noreturn]] inline void reply_loop(const char* program) {
    unsigned char reply[1024];
    for (;;) {
        sleep_one_second();
        const int announced = flag.load();
        if (announced <= 0) continue;
        print("Callback  recebeu size= " + std::to_string(announced) + "\n");
        const int n = KOVRA_ObterRetorno(reply, 100, 10);
        const std::string why_nothing = n > 0 ? "" : failure_reason();
        std::string text = "Recebido retorno com " + std::to_string(n) + " bytes\nDados=";
        for (int i = 0; i < n; ++i) text += std::to_string(reply[i]) + " ";
        text += "\n\n";
        print(text);
        if (n <= 0) tell(program, why_nothing);
        // A reply announced since the fetch is not announced again: its
        // bytes wait in the pipe for the fetch after the next announcement.
        flag.store(0);
    }
}

}  // namespace kovra::programs
