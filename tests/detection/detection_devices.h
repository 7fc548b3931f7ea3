// Devices that detection tests put where a port is looked for: the
// emulated printer, and a device with a scripted answer, each on a
// pseudo-terminal bound into the private /dev.
#pragma once

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "printer_engine.h"
#include "private_ports.h"
#include "pty.h"

namespace kovra::test {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

inline const Bytes kProbe{0x02, 0x2A, 0x34, 0x36, 0x03, 0x99};

// "ttyS2" for fixed port index 2.
inline std::string fixed_name(int index) { return "ttyS" + std::to_string(index); }

// The emulated printer, bound over /dev/<name> (/dev/ttyS<index>) while it lives.
class BoundPrinter {
public:
    BoundPrinter(int index, kovra::vp::Options options) : BoundPrinter(fixed_name(index), std::move(options)) {}
    BoundPrinter(std::string name, kovra::vp::Options options) : name_(std::move(name)), printer_(std::move(options)) {
        std::string why;
        bound_ = kovra::test::bind_private_device(name_, printer_.slave_path(), &why);
        EXPECT_TRUE(bound_) << why;
        printer_.start();
    }
    ~BoundPrinter() {
        printer_.stop();
        if (bound_) kovra::test::unbind_private_device(name_);
    }
    const kovra::vp::VirtualPrinter& operator*() const { return printer_; }
    const kovra::vp::VirtualPrinter* operator->() const { return &printer_; }

private:
    std::string name_;
    kovra::vp::VirtualPrinter printer_;
    bool bound_ = false;
};

inline kovra::vp::Options at_speed(unsigned baud) {
    kovra::vp::Options o;
    o.speed = baud;
    return o;
}

// A device with its own idea of an answer: whatever `answer` returns for the
// line speed at which a probe arrived is written back.
class ScriptedDevice {
public:
    struct Probe {
        speed_t speed;
        Clock::time_point at;
    };
    using Answer = std::function<Bytes(speed_t)>;

    ScriptedDevice(int index, Answer answer) : ScriptedDevice(fixed_name(index), std::move(answer)) {}
    ScriptedDevice(std::string name, Answer answer) : name_(std::move(name)), answer_(std::move(answer)) {
        std::string why;
        bound_ = kovra::test::bind_private_device(name_, pty_.slave_path(), &why);
        EXPECT_TRUE(bound_) << why;
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedDevice() {
        stop_ = true;
        thread_.join();
        if (bound_) kovra::test::unbind_private_device(name_);
    }
    std::vector<Probe> probes() const {
        std::lock_guard lock(mutex_);
        return probes_;
    }

private:
    void serve() {
        Bytes pending;
        while (!stop_) {
            pollfd p{pty_.master(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
            unsigned char buf[256];
            const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
            if (n <= 0) continue;
            pending.insert(pending.end(), buf, buf + n);
            for (auto at = std::search(pending.begin(), pending.end(), kProbe.begin(), kProbe.end());
                 at != pending.end();
                 at = std::search(pending.begin(), pending.end(), kProbe.begin(), kProbe.end())) {
                pending.erase(pending.begin(), at + static_cast<long>(kProbe.size()));
                termios t{};
                ::tcgetattr(pty_.slave(), &t);
                const speed_t speed = ::cfgetospeed(&t);
                {
                    std::lock_guard lock(mutex_);
                    probes_.push_back({speed, Clock::now()});
                }
                pty_.write_master(answer_(speed));
            }
        }
    }

    std::string name_;
    Answer answer_;
    Pty pty_;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Probe> probes_;
    std::thread thread_;
};

}  // namespace kovra::test
