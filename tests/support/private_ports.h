/* SPDX-License-Identifier: MIT */
// A private /dev for tests that reach the fixed ports (indices 0-3,
// /dev/ttyS0-/dev/ttyS3). The test process moves into a mount namespace of
// its own, with a tmpfs on /dev that holds only the harmless devices, so the
// machine's real UARTs cannot be opened; a test binds a pseudo-terminal
// slave over /dev/ttySn when it wants a "fixed" port that answers.
//
// Use: register the binary with kovra_add_gtest(... PRIVATE_PORTS), whose
// main calls enter_private_ports() before any thread exists, and start every
// test that may touch a fixed port with KOVRA_REQUIRE_PRIVATE_PORTS().
// Children started by the test inherit the namespace.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kovra::test {

// Makes the namespace and the private /dev. Call once, first thing in main,
// while the process has a single thread. Returns false (with the reason in
// *why_not) when it cannot be made, for example without root; the outcome is
// remembered for private_ports_ready().
bool enter_private_ports(std::string* why_not);

// True when enter_private_ports() succeeded and /dev is, right now, still
// the tmpfs it mounted. Checked before anything may open a fixed port.
bool private_ports_ready(std::string* why_not);

// Makes /dev/ttyS<index> (0-3) the given pty slave: an empty file with the
// slave bind-mounted over it. False (reason in *why_not) when the private
// /dev is not in place or the bind fails.
bool bind_fixed_port(int index, const std::string& pty_slave_path, std::string* why_not = nullptr);
// Undoes bind_fixed_port: the device is absent again.
bool unbind_fixed_port(int index);
// The same for any name in the private /dev ("ttyUSB0"), for ports that a
// fake sysfs lists.
bool bind_private_device(const std::string& name, const std::string& pty_slave_path,
                         std::string* why_not = nullptr);
bool unbind_private_device(const std::string& name);

// A tmpfs mounted on an existing directory inside the namespace (`data` as
// for mount -o, e.g. "size=8k"), for tests that need a file system that is
// full or read-only. unmount_private() detaches it again.
bool mount_private_tmpfs(const std::string& dir, const std::string& data, bool read_only,
                         std::string* why_not);
bool unmount_private(const std::string& dir);

}  // namespace kovra::test

// Skips the current test, with the reason, unless the private /dev is in place.
#define KOVRA_REQUIRE_PRIVATE_PORTS()                                   \
    do {                                                                \
        std::string kovra_private_ports_why_;                           \
        if (!::kovra::test::private_ports_ready(&kovra_private_ports_why_)) \
            GTEST_SKIP() << kovra_private_ports_why_;                   \
    } while (0)
