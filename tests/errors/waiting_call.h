/* SPDX-License-Identifier: MIT */
// A library call made on a thread of its own, so that the test can act on
// the link (hang up, tear down) while the call waits.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "outcome.h"

namespace kovra::test {

class WaitingCall {
public:
    explicit WaitingCall(std::function<int()> call)
        : outcome_(std::async(std::launch::async, [this, call = std::move(call)] {
              tid_.store(static_cast<pid_t>(::gettid()));
              return outcome_of(call);
          })) {}

    // True once the call sleeps in poll: a fetch that got that far waits
    // inside the library. Bounded, so that a call that never waits fails
    // the test instead of hanging it.
    bool wait_until_polling() const {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < give_up) {
            if (const pid_t tid = tid_.load(); tid != 0) {
                std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
                long number = -1;
                if (in >> number && is_poll(number)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // The outcome, as the calling thread saw it (errno and reason included).
    Outcome get() { return outcome_.get(); }

private:
    static bool is_poll(long number) {
#ifdef SYS_poll
        if (number == SYS_poll) return true;
#endif
        return number == SYS_ppoll;
    }

    std::atomic<pid_t> tid_{0};
    std::future<Outcome> outcome_;
};

}  // namespace kovra::test
