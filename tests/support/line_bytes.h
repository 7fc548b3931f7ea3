/* SPDX-License-Identifier: MIT */
// Bytes on a test's serial line: the library's frames, hex for messages,
// and whole writes and bounded reads on a descriptor.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kovra::test {

using Bytes = std::vector<unsigned char>;

// The order of std::less<Bytes>, for the keys of sets and maps: GCC 12 at -O3
// warns (-Wstringop-overread) about a length it cannot bound in the memcmp
// of vector's operator<=>.
struct BytesLess {
    bool operator()(const Bytes& a, const Bytes& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};

// The library's frame of `payload`; throws when it does not fit a frame.
Bytes frame_of(const Bytes& payload);
// The payload the library's decoder finds in `frame`, empty when rejected.
Bytes payload_of(const Bytes& frame);
// "02 2A 03", for readable assertion messages.
std::string hex(const Bytes& bytes);

// Writes all of `bytes`, waiting for room on a non-blocking descriptor;
// throws std::runtime_error when the write fails.
void write_all(int fd, const Bytes& bytes);

// Appends what `fd` delivers to `out` until `enough(out)` holds or `wait`
// passes; with `quiet` every byte restarts the wait. Reads at most `chunk`
// bytes at a time (1 never reads past the end of a frame).
void read_until(int fd, Bytes& out, std::chrono::milliseconds wait, bool quiet, std::size_t chunk,
                const std::function<bool(const Bytes&)>& enough);

}  // namespace kovra::test
