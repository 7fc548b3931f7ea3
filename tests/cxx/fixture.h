/* SPDX-License-Identifier: MIT */
// What the tests of kovra.hpp share: virtual_printer as a child process, and
// a record of the callback's announcements.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "process.h"

namespace kovra::test {

class PrinterProcess {
public:
    explicit PrinterProcess(const std::vector<std::string>& options)
        : process_(program_path("virtual_printer"), options) {
        // Its first line is the slave's path.
        const std::string& out = process_.read_until("\n", std::chrono::seconds(10));
        const auto end = out.find('\n');
        if (end == std::string::npos) throw std::runtime_error("virtual_printer printed no path: " + out);
        path_ = out.substr(0, end);
    }
    const std::string& path() const { return path_; }

private:
    RunningProcess process_;
    std::string path_;
};

// Counts the announcements of on_reply, so that a test can wait until every
// reply is in before it fetches.
class Announcements {
public:
    void operator()(int length) {
        {
            std::lock_guard lock(mutex_);
            lengths_.push_back(length);
        }
        changed_.notify_all();
    }
    // The lengths once `count` came, or those that came within the bound.
    std::vector<int> wait_for(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return lengths_.size() >= count; });
        return lengths_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> lengths_;
};

// Bytes of a text, as fetch() returns them.
inline std::vector<unsigned char> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

}  // namespace kovra::test
