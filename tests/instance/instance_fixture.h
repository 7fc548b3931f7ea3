/* SPDX-License-Identifier: MIT */
// An instance opened on a pseudo-terminal named as COMX in ports.ini, with a
// callback that records every announced length.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kovra.h"
#include "line_bytes.h"
#include "pty.h"
#include "work_dir.h"

namespace kovra::test {

using namespace std::chrono_literals;

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What one KOVRA_ObterRetorno call takes (empty when it returns 0); the
// bytes past capacity are a marker the call must leave alone.
inline Bytes fetch(int capacity = LINK_BUFFER_SIZE, int timeout = 2) {
    Bytes buf(LINK_BUFFER_SIZE + 16, 0xEE);
    const int n = KOVRA_ObterRetorno(buf.data(), capacity, timeout);
    buf.resize(static_cast<size_t>(n > 0 ? n : 0));
    return buf;
}

// Lengths announced to the callback, shared with the manager thread.
struct Announcements {
    static inline std::mutex mutex;
    static inline std::vector<int> lengths;
    static void record(int length) {
        std::lock_guard lock(mutex);
        lengths.push_back(length);
    }
    static std::vector<int> snapshot() {
        std::lock_guard lock(mutex);
        return lengths;
    }
    static void clear() {
        std::lock_guard lock(mutex);
        lengths.clear();
    }
    // Waits until `count` announcements arrived or `wait` ran out.
    static std::vector<int> wait_for(size_t count, std::chrono::milliseconds wait = 2s) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (snapshot().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return snapshot();
    }
};

class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        Announcements::clear();
        dir.write_ports_ini(pty.slave_path());
        dir.write_settings("COMX", "9600");
    }
    void TearDown() override { KOVRA_DestruirInterface(); }

    void open_instance(void (*callback)(int) = Announcements::record) {
        ASSERT_EQ(KOVRA_ConfigurarInterface(callback), 1);
        ASSERT_NE(main_data, nullptr);
    }

    // Bytes the library wrote to the line within `wait`.
    Bytes line_output(size_t count, std::chrono::milliseconds wait = 2s) {
        return pty.read_master(count, wait);
    }

    WorkDir dir;
    Pty pty;
};

}  // namespace kovra::test
