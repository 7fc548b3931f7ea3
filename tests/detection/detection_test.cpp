// SPDX-License-Identifier: MIT
// KOVRA_DetectarECF inside the private /dev: emulated printers and scripted
// devices bound over the fixed ports, and ports.ini for COMX and COMY.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kovra.h"
#include "detection_devices.h"
#include "printer_engine.h"
#include "private_ports.h"
#include "pty.h"
#include "resources.h"
#include "base/unique_fd.h"
#include "work_dir.h"

namespace {

using kovra::UniqueFd;
using kovra::test::at_speed;
using kovra::test::BoundPrinter;
using kovra::test::kProbe;
using kovra::test::Pty;
using kovra::test::ScriptedDevice;
using kovra::test::settings_text;
using kovra::test::WorkDir;
using kovra::vp::EventKind;
using kovra::vp::VirtualPrinter;
using kovra::test::Bytes;
using kovra::test::Clock;
using namespace std::chrono_literals;

const Bytes kProbePayload{0x2A, 0x34, 0x36};

std::string fixed_port(int index) { return "/dev/ttyS" + std::to_string(index); }

// The port name by index; also names the table-driven cases.
std::string port_name(const testing::TestParamInfo<int>& row) {
    static const char* const names[] = {"COM1", "COM2", "COM3", "COM4", "COMX", "COMY"};
    return names[row.param];
}

using kovra::test::open_fds;

sighandler_t sigio_handler() {
    struct sigaction action{};
    ::sigaction(SIGIO, nullptr, &action);
    return action.sa_handler;
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// An attempt without ACK waits more than 4 and at most 5 seconds; the next
// probe follows at once. A little slack for scheduling.
void expect_full_wait(Clock::time_point earlier, Clock::time_point later) {
    const double gap = seconds_between(earlier, later);
    EXPECT_GE(gap, 3.95);
    EXPECT_LE(gap, 5.5);
}

// A plain file where a fixed port would be: it opens, but is no terminal.
class PlainFilePort {
public:
    explicit PlainFilePort(int index) : path_(fixed_port(index)) {
        UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        EXPECT_TRUE(fd.valid()) << path_;
    }
    ~PlainFilePort() { ::unlink(path_.c_str()); }

private:
    std::string path_;
};

// Opens and closes of the watched paths, in the order they happened.
class OpenWatch {
public:
    OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    void watch(const std::string& path) {
        const int wd = ::inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN | IN_CLOSE);
        ASSERT_GE(wd, 0) << path;
        names_[wd] = path;
    }
    // "open /dev/ttyS0", "close /dev/ttyS0", ...
    std::vector<std::string> events() {
        std::vector<std::string> out;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->mask & IN_OPEN) out.push_back("open " + names_[e->wd]);
                if (e->mask & IN_CLOSE) out.push_back("close " + names_[e->wd]);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return out;
    }

private:
    UniqueFd fd_;
    std::map<int, std::string> names_;
};

// The working directory, seen through a read-only bind of itself: no file
// can be created or replaced there, not even by root.
class ReadOnlyWorkDir {
public:
    explicit ReadOnlyWorkDir(const WorkDir& wd) : path_(wd.path()) {
        ok_ = ::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
              ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0 &&
              // The old working directory lies under the mount; step onto it.
              ::chdir(path_.c_str()) == 0;
    }
    ~ReadOnlyWorkDir() {
        (void)::chdir("/");
        ::umount2(path_.c_str(), MNT_DETACH);
        (void)::chdir(path_.c_str());
    }
    bool ok() const { return ok_; }

private:
    std::string path_;
    bool ok_ = false;
};

class Detection : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!kovra::test::private_ports_ready(&why)) GTEST_SKIP() << why;
        fds_before_ = open_fds();
    }
    void TearDown() override {
        if (!IsSkipped()) {
            EXPECT_EQ(open_fds(), fds_before_) << "detection left a descriptor open";
        }
    }
    std::string settings_file() const {
        std::string contents;
        return wd_.read_file("KOVRA.ini", contents) ? contents : "<missing>";
    }

    WorkDir wd_;
    std::set<int> fds_before_;
};

// ---- cases ---------------------------------------------------------------------

TEST_F(Detection, PrinterOnCom2At19200AfterCom1AndSilenceAt9600) {
    // COM1 opens but is no terminal; COM2 answers only at 19200.
    PlainFilePort com1(0);
    BoundPrinter com2(1, at_speed(19200));
    OpenWatch watch;
    watch.watch(fixed_port(0));
    watch.watch(fixed_port(1));

    ASSERT_EQ(KOVRA_DetectarECF(), 1);

    const std::string settings_written = settings_file();
    EXPECT_EQ(settings_written, settings_text("COM2", "19200"));
    EXPECT_EQ(settings_written.size(), 37u);

    // Five speeds of COM1, then COM2 at 9600 and at 19200; one at a time.
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) expected.insert(expected.end(), {"open /dev/ttyS0", "close /dev/ttyS0"});
    for (int i = 0; i < 2; ++i) expected.insert(expected.end(), {"open /dev/ttyS1", "close /dev/ttyS1"});
    EXPECT_EQ(watch.events(), expected);

    // At 9600 the printer hears the probe three times and keeps silent,
    // each attempt waiting its full time; at 19200 it answers at once.
    const auto ignored = com2->events(EventKind::ignored_at_speed);
    const auto heard = com2->events(EventKind::frame_received);
    ASSERT_EQ(ignored.size(), 3u);
    ASSERT_EQ(heard.size(), 1u);
    for (const auto& e : ignored) EXPECT_EQ(e.raw, kProbe);
    EXPECT_EQ(heard[0].payload, kProbePayload);
    expect_full_wait(ignored[0].at, ignored[1].at);
    expect_full_wait(ignored[1].at, ignored[2].at);
    expect_full_wait(ignored[2].at, heard[0].at);
}

class FixedPortAnsweringAtEverySpeed : public Detection, public testing::WithParamInterface<int> {};

TEST_P(FixedPortAnsweringAtEverySpeed, LowestSpeedIsRecorded) {
    const int index = GetParam();
    BoundPrinter printer(index, at_speed(0));
    // SIGIO keeps its default action, which ends the process: detection
    // survives the printer's answer only if its descriptor raises no SIGIO.
    ASSERT_EQ(sigio_handler(), SIG_DFL);
    ASSERT_EQ(KOVRA_DetectarECF(), 1);
    EXPECT_EQ(settings_file(), settings_text(port_name({index, 0}), "9600"));
    EXPECT_EQ(printer->count(EventKind::frame_received), 1u);
    EXPECT_EQ(sigio_handler(), SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(Com1ToCom4, FixedPortAnsweringAtEverySpeed, testing::Values(0, 1, 2, 3),
                         port_name);

TEST_F(Detection, FirstPortThatAnswersWins) {
    BoundPrinter com2(1, at_speed(0));
    BoundPrinter com4(3, at_speed(0));
    ASSERT_EQ(KOVRA_DetectarECF(), 1);
    EXPECT_EQ(settings_file(), settings_text("COM2", "9600"));
    EXPECT_TRUE(com4->events().empty());
}

TEST_F(Detection, AckAfterOtherBytesIsFound) {
    ScriptedDevice device(0, [](speed_t) {
        return Bytes{KOVRA_NAK, 'x', 0x00, 0xFF, KOVRA_STX, 0x86, KOVRA_ACK, KOVRA_NAK};
    });
    ASSERT_EQ(KOVRA_DetectarECF(), 1);
    EXPECT_EQ(settings_file(), settings_text("COM1", "9600"));
    // Found within the first attempt, among the other bytes.
    EXPECT_EQ(device.probes().size(), 1u);
}

TEST_F(Detection, NakIsGivenEveryAttemptWithItsFullWait) {
    ScriptedDevice device(2, [](speed_t speed) {
        return Bytes{speed == B19200 ? static_cast<unsigned char>(KOVRA_ACK)
                                     : static_cast<unsigned char>(KOVRA_NAK)};
    });
    ASSERT_EQ(KOVRA_DetectarECF(), 1);
    EXPECT_EQ(settings_file(), settings_text("COM3", "19200"));
    const auto probes = device.probes();
    ASSERT_EQ(probes.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(probes[i].speed, B9600) << i;
    EXPECT_EQ(probes[3].speed, B19200);
    for (int i = 0; i < 3; ++i) expect_full_wait(probes[i].at, probes[i + 1].at);
}

TEST_F(Detection, NothingToOpenGivesZeroAtOnceAndWritesNothing) {
    // Fixed ports absent, COMX and COMY without ports.ini.
    const auto start = Clock::now();
    EXPECT_EQ(KOVRA_DetectarECF(), 0);
    EXPECT_EQ(settings_file(), "<missing>");

    const std::string earlier = settings_text("COM4", "57600");
    wd_.write_file("KOVRA.ini", earlier);
    EXPECT_EQ(KOVRA_DetectarECF(), 0);
    EXPECT_EQ(settings_file(), earlier);
    // Nothing opened, so nothing waited for: far below one attempt's 4 s.
    EXPECT_LT(seconds_between(start, Clock::now()), 2.0);
}

TEST_F(Detection, UnusablePathsAreSkippedAtOnce) {
    // A fixed port that is a plain file, COMX missing, COMY a plain file.
    PlainFilePort com1(0);
    wd_.write_file("not-a-tty", "");
    wd_.write_ports_ini("/dev/no-such-port", wd_.path() + "/not-a-tty");
    const auto start = Clock::now();
    EXPECT_EQ(KOVRA_DetectarECF(), 0);
    EXPECT_LT(seconds_between(start, Clock::now()), 2.0);
    EXPECT_EQ(settings_file(), "<missing>");
}

TEST_F(Detection, FoundButUnwritableSettingsGivesZeroAndStops) {
    const std::string earlier = settings_text("COM4", "57600");
    wd_.write_file("KOVRA.ini", earlier);
    BoundPrinter com1(0, at_speed(0));
    BoundPrinter com2(1, at_speed(0));
    ReadOnlyWorkDir read_only(wd_);
    ASSERT_TRUE(read_only.ok());

    EXPECT_EQ(KOVRA_DetectarECF(), 0);
    EXPECT_EQ(settings_file(), earlier);
    EXPECT_EQ(com1->count(EventKind::frame_received), 1u);
    // The search does not go on after the answer.
    EXPECT_TRUE(com2->events().empty());
}

class AliasPort : public Detection, public testing::WithParamInterface<int> {};

TEST_P(AliasPort, FoundThroughPortsIni) {
    kovra::vp::VirtualPrinter printer(at_speed(0));
    printer.start();
    // An empty first line leaves COMX without a device, so COMY is reached.
    if (GetParam() == 4) wd_.write_ports_ini(printer.slave_path());
    else wd_.write_ports_ini("", printer.slave_path());

    ASSERT_EQ(KOVRA_DetectarECF(), 1);
    EXPECT_EQ(settings_file(), settings_text(port_name({GetParam(), 0}), "9600"));
    EXPECT_EQ(printer.count(EventKind::frame_received), 1u);
    printer.stop();
}

INSTANTIATE_TEST_SUITE_P(ComXAndComY, AliasPort, testing::Values(4, 5), port_name);

}  // namespace
