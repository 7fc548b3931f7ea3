// SPDX-License-Identifier: MIT
// The private /dev that keeps tests away from the machine's real UARTs.
#include "private_ports.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "pty.h"

namespace {

using kovra::test::Pty;

// Checks the private /dev from the inside: the fixed ports are missing, one can be bound to a
// pseudo-terminal and removed again, and binding is refused while another file system covers /dev.
// The host's side is read through the parent process's /proc entry, by its root directory and
// mount table, and set against what this process sees. The private ports are required first,
// because later steps bind and mount on /dev itself.
std::string parent_path(const std::string& rest) {
    return "/proc/" + std::to_string(getppid()) + rest;
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

TEST(PrivatePorts, FixedPortsAreAbsentAndPtysStillWork) {
    KOVRA_REQUIRE_PRIVATE_PORTS();
    for (int i = 0; i < 4; ++i) {
        const std::string path = "/dev/ttyS" + std::to_string(i);
        struct stat st{};
        EXPECT_NE(::stat(path.c_str(), &st), 0) << path;
        // ENOENT tells a missing node from one that exists but cannot be reached.
        EXPECT_EQ(errno, ENOENT) << path;
    }
    std::ofstream("/dev/null") << "discarded";
    EXPECT_NO_THROW(Pty{});
}

TEST(PrivatePorts, HostDevIsUntouched) {
    KOVRA_REQUIRE_PRIVATE_PORTS();
    struct stat host_before{};
    const bool host_has_port = ::stat(parent_path("/root/dev/ttyS0").c_str(), &host_before) == 0;
    Pty pty;
    ASSERT_TRUE(kovra::test::bind_fixed_port(0, pty.slave_path()));

    std::ifstream in(parent_path("/mountinfo"));
    ASSERT_TRUE(in) << "cannot read the parent's mount table";
    std::stringstream table;
    table << in.rdbuf();
    // A mount that propagated out of this process's namespace would show up in the parent's table.
    EXPECT_EQ(table.str().find("kovra-dev"), std::string::npos);

    struct stat ours{}, host{};
    ASSERT_EQ(::stat("/dev", &ours), 0);
    ASSERT_EQ(::stat(parent_path("/root/dev").c_str(), &host), 0);
    EXPECT_NE(ours.st_dev, host.st_dev);
    // Only looked at, never opened.
    struct stat host_after{};
    EXPECT_EQ(::stat(parent_path("/root/dev/ttyS0").c_str(), &host_after) == 0, host_has_port);
    if (host_has_port) {
        EXPECT_EQ(host_after.st_rdev, host_before.st_rdev);
    }
}

TEST(PrivatePorts, BindAndUnbindAFixedPort) {
    KOVRA_REQUIRE_PRIVATE_PORTS();
    Pty pty;
    struct stat slave{}, port{};
    ASSERT_EQ(::stat(pty.slave_path().c_str(), &slave), 0);
    ASSERT_TRUE(kovra::test::bind_fixed_port(3, pty.slave_path()));
    ASSERT_EQ(::stat("/dev/ttyS3", &port), 0);
    EXPECT_TRUE(S_ISCHR(port.st_mode));
    // Equal device numbers make /dev/ttyS3 another name for the pty's slave end.
    EXPECT_EQ(port.st_rdev, slave.st_rdev);
    EXPECT_TRUE(kovra::test::unbind_fixed_port(3));
    EXPECT_FALSE(exists("/dev/ttyS3"));
    // Port 3 was accepted with this same path, so it is the number 4 that is refused.
    EXPECT_FALSE(kovra::test::bind_fixed_port(4, pty.slave_path()));
}

TEST(PrivatePorts, InterlockRefusesAForeignDev) {
    KOVRA_REQUIRE_PRIVATE_PORTS();
    // Something else mounted on /dev: nothing may be bound any more.
    ASSERT_EQ(::mount("other", "/dev", "tmpfs", 0, nullptr), 0);
    std::string why;
    EXPECT_FALSE(kovra::test::private_ports_ready(&why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(kovra::test::bind_fixed_port(0, "/dev/null"));
    ASSERT_EQ(::umount2("/dev", MNT_DETACH), 0);
    // Detaching uncovers the private /dev again, and readiness returns with it: the answer follows
    // the current mount, not an earlier result.
    EXPECT_TRUE(kovra::test::private_ports_ready(nullptr));
}

}  // namespace
