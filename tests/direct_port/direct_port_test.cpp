// SPDX-License-Identifier: MIT
// KOVRA_AbrirUART and KOVRA_EnviarByte over pseudo-terminals.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra.h"
#include "private_ports.h"
#include "pty.h"
#include "resources.h"
#include "base/unique_fd.h"
#include "work_dir.h"

namespace {

using kovra::UniqueFd;
using kovra::test::Pty;
using kovra::test::WorkDir;
using Bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;

using kovra::test::open_fds;

// Indexed by the speed index that KOVRA_AbrirUART takes, so the order matters: index 0 is 9600 and
// index 4 is 115200.
constexpr speed_t kSpeeds[] = {B9600, B19200, B38400, B57600, B115200};

// What the library must have put on the line, read back through the slave.
void expect_raw_line(int slave, speed_t speed) {
    // A pseudo-terminal has one set of line settings shared by all who have the slave open, so the
    // test's own slave descriptor shows what the library set through another one.
    termios t{};
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    EXPECT_EQ(::cfgetispeed(&t), speed);
    EXPECT_EQ(::cfgetospeed(&t), speed);
    // ICRNL is the one translation kept on input: a received carriage return reaches the reader as
    // a newline.
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR | ICRNL));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    // On Linux the speed is also coded in c_cflag. Those bits are masked out because the speed has
    // been checked above, leaving 8 data bits, no parity and one stop bit.
    EXPECT_EQ(t.c_cflag & ~static_cast<tcflag_t>(CBAUD), static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

void expect_sends(int fd, const Pty& pty) {
    // Bytes that a wrongly configured line or a text-minded sender would spoil: NUL, a newline
    // that output processing would turn into two bytes, and 0xFF and 0x80, which are negative as a
    // signed char.
    const Bytes bytes{0x00, '\n', '\r', 0xFF, 0x41, 0x80};
    for (unsigned char b : bytes) EXPECT_EQ(KOVRA_EnviarByte(static_cast<char>(b), fd), 1);
    EXPECT_EQ(pty.read_master(bytes.size(), 1s), bytes);
}

// ---- ports 4 and 5 (ports.ini) ----------------------------------------------

class AliasPort : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(AliasPort, OpenedRawAndNonBlocking) {
    // Runs for both aliases at each of the five speeds, ten cases in all.
    const auto [port, speed] = GetParam();
    WorkDir wd;
    Pty x, y;
    wd.write_ports_ini(x.slave_path(), y.slave_path());
    // Port 4 is the first line of ports.ini and port 5 the second.
    const Pty& pty = port == 4 ? x : y;

    UniqueFd fd(KOVRA_AbrirUART(port, speed));
    ASSERT_TRUE(fd.valid()) << std::strerror(errno);
    // One read of ports.ini fills both aliases.
    EXPECT_EQ(std::string(DevX), x.slave_path());
    EXPECT_EQ(std::string(DevY), y.slave_path());
    expect_raw_line(pty.slave(), kSpeeds[speed]);

    const int flags = ::fcntl(fd.get(), F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_NE(flags & O_NONBLOCK, 0);
    // The descriptor is expected to stay open across exec, so a program that starts others has to
    // set FD_CLOEXEC itself.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    // Nothing has been sent to the slave, so a blocking descriptor would hang in this read. EAGAIN
    // shows that O_NONBLOCK really takes effect.
    char c;
    errno = 0;
    EXPECT_EQ(::read(fd.get(), &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    expect_sends(fd.get(), pty);
}

INSTANTIATE_TEST_SUITE_P(PortsAndSpeeds, AliasPort,
                         testing::Combine(testing::Values(4, 5), testing::Values(0, 1, 2, 3, 4)));

TEST(AbrirUART, OutOfRangePortReadsNothing) {
    WorkDir wd;
    Pty pty;
    wd.write_ports_ini(pty.slave_path(), pty.slave_path());
    const auto before = open_fds();
    // The valid ports are 0 to 5, so 6 and -1 are the nearest wrong ones, and INT_MIN and INT_MAX
    // cover the extremes.
    for (int port : {6, -1, 100, INT_MIN, INT_MAX}) EXPECT_EQ(KOVRA_AbrirUART(port, 0), -1) << port;
    // Empty aliases although ports.ini is there: the port index is refused before the file is
    // read.
    EXPECT_EQ(DevX[0], '\0');
    EXPECT_EQ(DevY[0], '\0');
    EXPECT_EQ(open_fds(), before);
}

TEST(AbrirUART, MissingSecondLineIsRetriedNextTime) {
    WorkDir wd;
    Pty x, y;
    wd.write_ports_ini(x.slave_path());
    EXPECT_EQ(KOVRA_AbrirUART(5, 0), -1);
    // An empty alias is what makes the next call read ports.ini again. The first line was good, so
    // DevX is kept although the call itself failed.
    EXPECT_EQ(DevY[0], '\0');
    EXPECT_EQ(std::string(DevX), x.slave_path());
    wd.write_ports_ini(x.slave_path(), y.slave_path());
    UniqueFd fd(KOVRA_AbrirUART(5, 0));
    ASSERT_TRUE(fd.valid());
    expect_sends(fd.get(), y);
}

TEST(AbrirUART, NoPortsFileFailsAndRetries) {
    WorkDir wd;
    // A missing ports.ini is not remembered as a failure: the same call works as soon as the file
    // exists.
    EXPECT_EQ(KOVRA_AbrirUART(4, 0), -1);
    Pty pty;
    wd.write_ports_ini(pty.slave_path());
    UniqueFd fd(KOVRA_AbrirUART(4, 0));
    EXPECT_TRUE(fd.valid());
}

TEST(AbrirUART, AliasIsNotReadAgainOnceSet) {
    WorkDir wd;
    Pty first, second;
    wd.write_ports_ini(first.slave_path());
    UniqueFd a(KOVRA_AbrirUART(4, 1));
    ASSERT_TRUE(a.valid());
    a.reset();  // a port has one owner at a time
    // DevX already holds the first path, so the new content is ignored. The byte sent below must
    // come out at the first pty and nothing at the second.
    wd.write_ports_ini(second.slave_path());
    UniqueFd b(KOVRA_AbrirUART(4, 1));
    ASSERT_TRUE(b.valid());
    EXPECT_EQ(KOVRA_EnviarByte('z', b.get()), 1);
    EXPECT_EQ(first.read_master(1, 1s), Bytes{'z'});
    EXPECT_TRUE(second.drain_master(50ms).empty());
}

TEST(AbrirUART, PlainFileIsRefusedAndClosed) {
    WorkDir wd;
    // A plain file opens without error but has no terminal settings, so the refusal comes after
    // the open and the descriptor must be closed again.
    wd.write_file("not-a-tty", "");
    wd.write_ports_ini("not-a-tty");
    const auto before = open_fds();
    EXPECT_EQ(KOVRA_AbrirUART(4, 0), -1);
    EXPECT_EQ(open_fds(), before);
}

TEST(AbrirUART, BadSpeedClosesTheDeviceUnconfigured) {
    WorkDir wd;
    Pty pty;
    wd.write_ports_ini(pty.slave_path());
    termios before_settings{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &before_settings), 0);
    const auto before = open_fds();
    // Index 5 is the first one past the table of five speeds. The unchanged count of descriptors
    // and the unchanged flags show that the refused calls leave nothing open and nothing
    // configured.
    for (int speed : {5, -1, 99}) EXPECT_EQ(KOVRA_AbrirUART(4, speed), -1) << speed;
    EXPECT_EQ(open_fds(), before);
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
    EXPECT_EQ(after.c_iflag, before_settings.c_iflag);
    EXPECT_EQ(after.c_cflag, before_settings.c_cflag);
}

// ---- KOVRA_EnviarByte ---------------------------------------------------------

TEST(EnviarByte, BadDescriptorGivesZero) {
    // Cleared first, so that the EBADF checked below can only come from this call.
    errno = 0;
    EXPECT_EQ(KOVRA_EnviarByte('A', -1), 0);
    EXPECT_EQ(errno, EBADF);
}

TEST(EnviarByte, AnyDescriptorOneByteEach) {
    int p[2];
    // A pipe is no terminal, which shows that the function writes to whatever descriptor it gets.
    ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    UniqueFd in(p[0]), out(p[1]);
    EXPECT_EQ(KOVRA_EnviarByte('\0', out.get()), 1);
    // 0xC8 is 200, which is negative where char is signed; it must arrive as the same eight bits.
    // The NUL before it is a byte like any other and not an end of text.
    EXPECT_EQ(KOVRA_EnviarByte(static_cast<char>(0xC8), out.get()), 1);
    unsigned char got[4];
    EXPECT_EQ(::read(in.get(), got, sizeof got), 2);
    EXPECT_EQ(got[0], 0x00);
    EXPECT_EQ(got[1], 0xC8);
}

TEST(EnviarByte, FullQueueIsNotRetried) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    UniqueFd in(p[0]), out(p[1]);
    // A write of up to PIPE_BUF bytes, 4096 on Linux, goes into a pipe whole or not at all. With
    // pages of that size each block fills one page, so once the loop stops there is no room for
    // even one byte.
    const std::string block(4096, 'f');
    while (::write(out.get(), block.data(), block.size()) > 0) {
    }
    errno = 0;
    // Returns at once with 0 and leaves EAGAIN in errno, so waiting and trying again is up to the
    // caller.
    EXPECT_EQ(KOVRA_EnviarByte('A', out.get()), 0);
    EXPECT_EQ(errno, EAGAIN);
}

// ---- fixed ports 0-3, inside the private /dev -----------------------------------

TEST(FixedPorts, AbsentDeviceFails) {
    KOVRA_REQUIRE_PRIVATE_PORTS();
    const auto before = open_fds();
    // Nothing is bound in the private /dev here, so each of the four names is missing and the open
    // itself fails.
    for (int port = 0; port < 4; ++port) {
        errno = 0;
        EXPECT_EQ(KOVRA_AbrirUART(port, 0), -1) << port;
        EXPECT_EQ(errno, ENOENT) << port;
    }
    EXPECT_EQ(open_fds(), before);
}

TEST(FixedPorts, BoundPtyIsOpenedAndConfigured) {
    KOVRA_REQUIRE_PRIVATE_PORTS();
    for (int port = 0; port < 4; ++port) {
        Pty pty;
        ASSERT_TRUE(kovra::test::bind_fixed_port(port, pty.slave_path()));
        {
            // The port number doubles as the speed index, so port 0 runs at 9600 and port 3 at
            // 57600. The inner block closes the descriptor before the name is unbound.
            UniqueFd fd(KOVRA_AbrirUART(port, port));
            ASSERT_TRUE(fd.valid()) << port;
            expect_raw_line(pty.slave(), kSpeeds[port]);
            expect_sends(fd.get(), pty);
        }
        EXPECT_TRUE(kovra::test::unbind_fixed_port(port));
    }
}

TEST(FixedPorts, BadSpeedOpensAndClosesAgain) {
    KOVRA_REQUIRE_PRIVATE_PORTS();
    Pty pty;
    ASSERT_TRUE(kovra::test::bind_fixed_port(0, pty.slave_path()));
    const auto before = open_fds();
    // The same rule as for an alias: speed index 5 is refused, and the descriptor of the bound
    // device does not stay open.
    EXPECT_EQ(KOVRA_AbrirUART(0, 5), -1);
    EXPECT_EQ(open_fds(), before);
}

}  // namespace
