// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "instance_fixture.h"
#include "resources.h"

namespace kovra::test {
namespace {

TEST_F(InstanceTest, SetUpConfiguresPortSignalsAndPipes) {
    open_instance();
    const int fd = main_data->fd;

    const int flags = fcntl(fd, F_GETFL);
    EXPECT_TRUE(flags & O_ASYNC);
    EXPECT_FALSE(flags & O_NONBLOCK);
    // The port's signal goes to the library's receiver thread alone.
    f_owner_ex owner{};
    ASSERT_EQ(fcntl(fd, F_GETOWN_EX, &owner), 0);
    EXPECT_EQ(owner.type, F_OWNER_TID);
    EXPECT_EQ(thread_name(owner.pid), "kovra-receiver");

    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cflag & ~CBAUD, static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    EXPECT_TRUE(fcntl(main_data->pipe_fd[0], F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(fcntl(main_data->pipe_fd[1], F_GETFL) & O_NONBLOCK);

    // An application that starts a child must not leak the port into it.
    for (int d : {fd, main_data->pipe_fd[0], main_data->pipe_fd[1]})
        EXPECT_TRUE(fcntl(d, F_GETFD) & FD_CLOEXEC) << d;

    // The library's action: it does signal_handler_IO's work (and passes
    // the signal on to the application's earlier action, here the default,
    // which it drops rather than end the process).
    struct sigaction action {};
    sigaction(SIGIO, nullptr, &action);
    EXPECT_TRUE(action.sa_flags & SA_SIGINFO);
    EXPECT_EQ(action.sa_flags & SA_RESTART, 0);
    std::atomic_ref<int>(internalreadFlag).store(1);
    raise(SIGIO);
    EXPECT_EQ(std::atomic_ref<int>(internalreadFlag).load(), 0);
}

TEST_F(InstanceTest, SpeedNameSetsLineSpeed) {
    dir.write_settings("COMX", "115200");
    open_instance();
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
}

// Names are matched whole and case-sensitively; a rejected port name never
// reads ports.ini.
TEST_F(InstanceTest, UnknownPortNamesAreRefusedWithoutReadingAliases) {
    for (const char* name : {"com1", "COM1 ", "COM12", "COM", "", "comx", "COMX1", " COMX"}) {
        SCOPED_TRACE(name);
        // DevX is global and keeps its text between calls; cleared here, it can be non-empty
        // afterwards only if this call filled it.
        std::memset(DevX, 0, sizeof DevX);
        EXPECT_EQ(config_serial_interface(getpid(), name, "9600", nullptr), 0);
        EXPECT_EQ(main_data, nullptr);
        EXPECT_STREQ(DevX, "");
    }
}

TEST_F(InstanceTest, UnknownSpeedNamesAreRefusedAfterAliasesWereRead) {
    for (const char* speed : {"9600 ", "09600", "4800", "", "115201"}) {
        SCOPED_TRACE(speed);
        std::memset(DevX, 0, sizeof DevX);
        EXPECT_EQ(config_serial_interface(getpid(), "COMX", speed, nullptr), 0);
        EXPECT_EQ(main_data, nullptr);
        // The path is filled in although the call failed: the port name is resolved before the
        // speed is checked.
        EXPECT_EQ(pty.slave_path(), DevX);
    }
}

TEST_F(InstanceTest, AliasFailuresGiveZero) {
    struct Case {
        const char* what;
        const char* port;
        std::string ports_ini;  // empty: no file
    } cases[] = {
        {"no ports.ini", "COMX", ""},
        {"COMY on a one-line ports.ini", "COMY", pty.slave_path() + "\n"},
        {"path that does not exist", "COMX", "/nonexistent/kovra-port\n"},
        {"empty first line", "COMX", "\n" + pty.slave_path() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the file left by SetUp or the previous row, so that the first row really runs
        // without one.
        unlink("ports.ini");
        if (!c.ports_ini.empty()) dir.write_file("ports.ini", c.ports_ini);
        EXPECT_EQ(config_serial_interface(getpid(), c.port, "9600", nullptr), 0);
        EXPECT_EQ(main_data, nullptr);
    }
}

TEST_F(InstanceTest, SettingsFileProblemsGiveZero) {
    for (const std::string& contents : {std::string(), std::string("[PORTA]\n[COMX]\n"),
                                       settings_text("COMX ", "9600"),
                                       settings_text("COMX", "9600000000")}) {
        SCOPED_TRACE(contents);
        dir.write_file("KOVRA.ini", contents);
        EXPECT_EQ(KOVRA_ConfigurarInterface(nullptr), 0);
        EXPECT_EQ(main_data, nullptr);
    }
    unlink("KOVRA.ini");
    EXPECT_EQ(KOVRA_ConfigurarInterface(nullptr), 0);
}

// The receiver notes the input itself: no signal has to be delivered, so
// ThreadSanitizer's runtime, which can lose a signal that arrives while it
// sets up a thread's signal state, has none to lose here.
TEST_F(InstanceTest, FirstByteClearsInternalReadFlag) {
    open_instance();
    // A byte outside any frame is enough to clear the flag; no complete frame is needed.
    pty.write_master({0x41});
    for (int i = 0; i < 2000 && std::atomic_ref<int>(internalreadFlag).load() != 0; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(std::atomic_ref<int>(internalreadFlag).load(), 0);
    KOVRA_DestruirInterface();
    EXPECT_EQ(std::atomic_ref<int>(internalreadFlag).load(), 0);
}

TEST_F(InstanceTest, SecondSetUpIsRefusedAndLeavesTheOpenInstance) {
    open_instance();
    interface_data* first = main_data;
    const int fd = first->fd;
    EXPECT_EQ(KOVRA_ConfigurarInterface(nullptr), 0);
    // Same pointer and same descriptor: the refused call neither replaced the instance nor
    // reopened its port.
    EXPECT_EQ(main_data, first);
    EXPECT_EQ(main_data->fd, fd);
    // Still working: a frame is still answered.
    pty.write_master(frame_of({0x41}));
    EXPECT_EQ(line_output(1), (Bytes{KOVRA_ACK}));
}

TEST_F(InstanceTest, TeardownWithoutInstanceDoesNothing) {
    KOVRA_DestruirInterface();  // before any set-up
    EXPECT_EQ(KOVRA_ConfigurarInterface(nullptr), 1);
    KOVRA_DestruirInterface();
    KOVRA_DestruirInterface();  // twice
    unlink("KOVRA.ini");
    EXPECT_EQ(KOVRA_ConfigurarInterface(nullptr), 0);
    KOVRA_DestruirInterface();  // after a failed set-up
    EXPECT_EQ(main_data, nullptr);
    // F_GETFD fails on a closed descriptor, so this catches a teardown that closes a descriptor
    // number it does not own.
    EXPECT_EQ(fcntl(pty.slave(), F_GETFD) >= 0, true);  // the fixture's slave is untouched
}

TEST_F(InstanceTest, SetUpAgainAfterTeardown) {
    open_instance();
    KOVRA_DestruirInterface();
    EXPECT_EQ(main_data, nullptr);
    // The port, pipe and threads are set up anew; the ACK below shows the second instance really
    // serves the line.
    open_instance();
    pty.write_master(frame_of({0x41}));
    EXPECT_EQ(line_output(1), (Bytes{KOVRA_ACK}));
}

}  // namespace
}  // namespace kovra::test
