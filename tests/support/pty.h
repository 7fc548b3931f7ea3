/* SPDX-License-Identifier: MIT */
// A pseudo-terminal pair for tests: the master is the far end of the line,
// the slave's path is what the library opens.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace kovra::test {

class Pty {
public:
    Pty();  // throws std::runtime_error when no pty can be made
    const std::string& slave_path() const { return slave_path_; }
    int master() const { return master_.get(); }
    // A descriptor on the slave held by the fixture, so that the master keeps
    // working while the library has the slave closed; also used to read the
    // termios that the library set.
    int slave() const { return slave_.get(); }

    void write_master(const std::vector<unsigned char>& bytes) const;
    // Reads what arrives at the master until `count` bytes came or `wait` ran out.
    std::vector<unsigned char> read_master(size_t count, std::chrono::milliseconds wait) const;
    // Reads whatever arrives until the line stays quiet for `quiet`.
    std::vector<unsigned char> drain_master(std::chrono::milliseconds quiet) const;
    void close_master() { master_.reset(); }

private:
    UniqueFd master_;
    UniqueFd slave_;
    std::string slave_path_;
};

}  // namespace kovra::test
