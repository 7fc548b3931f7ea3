/* SPDX-License-Identifier: MIT */
// Devices that detection tests put where a port is looked for: the
// emulated printer, and a device with a scripted answer, each on a
// pseudo-terminal bound into the private /dev.
#pragma once

#include <termios.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "printer_engine.h"
#include "private_ports.h"
#include "pty.h"
#include "scripted_printer.h"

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
// line speed at which a probe arrived is written back. Other frames get
// nothing.
class ScriptedDevice {
public:
    struct Probe {
        speed_t speed;
        Clock::time_point at;
    };
    using Answer = std::function<Bytes(speed_t)>;

    ScriptedDevice(int index, Answer answer) : ScriptedDevice(fixed_name(index), std::move(answer)) {}
    ScriptedDevice(std::string name, Answer answer) : name_(std::move(name)) {
        std::string why;
        bound_ = kovra::test::bind_private_device(name_, pty_.slave_path(), &why);
        EXPECT_TRUE(bound_) << why;
        printer_.emplace(
            pty_.master(),
            [answer = std::move(answer)](const HostFrame& f) { return f.frame == kProbe ? answer(f.speed) : Bytes{}; },
            pty_.slave());
    }
    ~ScriptedDevice() {
        printer_.reset();
        if (bound_) kovra::test::unbind_private_device(name_);
    }
    std::vector<Probe> probes() const {
        std::vector<Probe> out;
        for (const HostFrame& f : printer_->heard())
            if (f.frame == kProbe) out.push_back({f.speed, f.at});
        return out;
    }

private:
    std::string name_;
    Pty pty_;
    bool bound_ = false;
    std::optional<ScriptedPrinter> printer_;
};

}  // namespace kovra::test
