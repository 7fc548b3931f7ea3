/* SPDX-License-Identifier: MIT */
// What the emulator's tests share: the names they use, the host's answer
// bytes and waits, and an emulated printer started with the host's end of
// its line open. A test file starts with `using namespace
// kovra::test::emulator;` inside its own unnamed namespace.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "host_line.h"
#include "kovra.h"
#include "line_bytes.h"
#include "printer_engine.h"
#include "process.h"
#include "work_dir.h"

namespace kovra::test::emulator {

using namespace std::chrono_literals;
using kovra::test::Bytes;
using kovra::test::frame_of;
using kovra::test::hex;
using kovra::test::HostLine;
using kovra::test::payload_of;
using kovra::test::WorkDir;
using kovra::vp::AnswerMode;
using kovra::vp::EventKind;
using kovra::vp::Options;
using kovra::vp::ReplyMode;
using kovra::vp::VirtualPrinter;

inline const Bytes kProbe{0x02, 0x2A, 0x34, 0x36, 0x03, 0x99};
inline const Bytes kAck{KOVRA_ACK};
inline const Bytes kNak{KOVRA_NAK};
inline constexpr auto kWait = 2000ms;  // for something that must come
inline constexpr auto kQuiet = 150ms;  // for something that must not

// An emulated printer, started, and the host's end of its line (raw, 9600).
struct Session {
    explicit Session(Options o) : printer(std::move(o)), host(started(printer)) {}
    // Sends a frame and returns the single answer byte (empty: none).
    Bytes exchange(const Bytes& frame) {
        host.write(frame);
        return host.read(1, kWait);
    }
    VirtualPrinter printer;
    HostLine host;

private:
    static const std::string& started(VirtualPrinter& p) {
        p.start();
        return p.slave_path();
    }
};

// Whether something (a link, a lock file) is at `path`.
inline bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace kovra::test::emulator
