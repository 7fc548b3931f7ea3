/* SPDX-License-Identifier: MIT */
// Descriptor work of the link: whole writes that survive signals, and waits
// on a descriptor together with the instance's stop descriptor.
#pragma once

#include <chrono>
#include <cstddef>

#include <poll.h>

namespace kovra {

// Writes all `size` bytes, resuming after EINTR and short writes. False on
// any other error.
bool write_all(int fd, const unsigned char* data, std::size_t size) noexcept;

enum class WaitResult { Ready, Stopped, TimedOut, Failed };

// Writes all `size` bytes to a non-blocking `fd`, waiting for room while the
// line is full. False (errno set) on an error, or with errno ECANCELED once
// `stop_fd` is readable.
bool write_all_until(int fd, const unsigned char* data, std::size_t size, int stop_fd) noexcept;

// Waits until `fd` has `events` (POLLIN/POLLOUT) or `stop_fd` is readable,
// or the monotonic `deadline` passes. EINTR only shortens a poll.
WaitResult wait_for(int fd, short events, int stop_fd,
                    std::chrono::steady_clock::time_point deadline) noexcept;

// The same without a deadline.
WaitResult wait_for(int fd, short events, int stop_fd) noexcept;

}  // namespace kovra
