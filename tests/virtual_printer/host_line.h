/* SPDX-License-Identifier: MIT */
// The host's end of an emulated printer's line, as a test drives it: the
// pty slave opened raw at a chosen speed, bytes written and read with
// bounded waits.
#pragma once

#include <termios.h>

#include <chrono>
#include <string>
#include <vector>

#include "line_bytes.h"
#include "base/unique_fd.h"

namespace kovra::test {

class HostLine {
public:
    explicit HostLine(const std::string& path, speed_t speed = B9600);  // throws on failure
    void set_speed(speed_t speed) const;
    void write(const Bytes& bytes) const;
    // Reads until `count` bytes came or `wait` ran out.
    Bytes read(size_t count, std::chrono::milliseconds wait) const;
    // Reads one frame (STX through checksum byte), skipping nothing: bytes
    // before the STX are returned too. Empty when none came within `wait`.
    Bytes read_frame(std::chrono::milliseconds wait) const;
    // Reads whatever comes until the line stays quiet for `quiet`.
    Bytes drain(std::chrono::milliseconds quiet) const;
    void close() { fd_.reset(); }

private:
    UniqueFd fd_;
};

}  // namespace kovra::test
