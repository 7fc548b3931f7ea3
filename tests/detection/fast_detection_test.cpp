// SPDX-License-Identifier: MIT
// KOVRA_DetectarRapido inside the private /dev: pseudo-terminals bound as
// /dev/ttyS0-3 (silent ones, emulated printers at one speed, scripted
// devices), COMX from ports.ini, a USB port that a fake sysfs lists.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "detection_devices.h"
#include "kovra.h"
#include "port/port_list.h"
#include "private_ports.h"
#include "pty.h"
#include "resources.h"
#include "work_dir.h"

namespace {

using kovra::UniqueFd;
using kovra::test::at_speed;
using kovra::test::BoundPrinter;
using kovra::test::Bytes;
using kovra::test::Pty;
using kovra::test::ScriptedDevice;
using kovra::test::WorkDir;
using kovra::vp::EventKind;
namespace fs = std::filesystem;

// A pseudo-terminal bound as a port that never says anything.
class SilentPort {
public:
    // The bind waits for the constructor body because it needs the slave path of pty_, and the
    // members are built before the body runs. A failed bind is recorded as a test failure but does
    // not end the case; bound_ then stays false.
    explicit SilentPort(std::string name) : name_(std::move(name)) {
        std::string why;
        bound_ = kovra::test::bind_private_device(name_, pty_.slave_path(), &why);
        EXPECT_TRUE(bound_) << why;
    }
    // The name is released here while pty_ is still open, since members are destroyed only after
    // the destructor body. A bind that failed leaves nothing to undo.
    ~SilentPort() {
        if (bound_) kovra::test::unbind_private_device(name_);
    }
    const Pty& pty() const { return pty_; }

private:
    std::string name_;
    Pty pty_;
    bool bound_ = false;
};

// Cases that wait for an answer give a loaded machine (sanitizers, parallel
// tests) more than the default window; silent cases keep it short.
constexpr int kAnsweringWindowMs = 300;

// Zeroes the whole record before filling in size, which the library checks against the record it
// expects. A window_ms of 0 selects the library's default window.
KOVRA_Deteccao fresh(int window_ms) {
    KOVRA_Deteccao d{};
    d.size = sizeof d;
    d.answer_window_ms = window_ms;
    return d;
}

// Compares field by field, because a memcmp of the whole termios would also compare padding bytes.
// c_cc is a plain byte array, so memcmp is exact there.
bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

// Gives each case an empty system root and checks after it that the call left no descriptor, no
// thread and no KOVRA.ini behind. The baselines are taken in SetUp, before the test body creates
// its ports and printers. Those are locals of the body and are gone again before TearDown, so the
// counts must come back to exactly the same values.
class FastDetection : public testing::Test {
protected:
    void SetUp() override {
        KOVRA_REQUIRE_PRIVATE_PORTS();
        // The machine's own sysfs stays out: only the ports a case makes.
        char dir[] = "/tmp/kovra-root-XXXXXX";
        // mkdtemp writes the generated name over the X characters, so the template has to be a
        // writable array and root_ can be set only afterwards.
        ASSERT_NE(::mkdtemp(dir), nullptr);
        root_ = dir;
        fs::create_directories(root_ / "sys/class/tty");
        fs::create_directories(root_ / "dev");
        // Set only once the tree is in place. The root is state of the whole process, which is why
        // TearDown sets it back.
        kovra::set_system_root(root_.string());
        // A sanitizer's helper thread starts with the first thread: before the count.
        std::thread([] {}).join();
        // Taken last in SetUp, so that whatever the setup itself opened or started belongs to the
        // baseline and is not reported as a leak.
        fds_before_ = kovra::test::open_fds();
        threads_before_ = kovra::test::thread_count();
    }
    void TearDown() override {
        // A skipped case left SetUp before the baselines were taken; comparing against an empty
        // set and 0 threads would report leaks that do not exist.
        if (!IsSkipped()) {
            EXPECT_EQ(kovra::test::open_fds(), fds_before_) << "a descriptor was left open";
            EXPECT_EQ(kovra::test::thread_count(), threads_before_) << "a thread outlived the call";
            std::string settings;
            EXPECT_FALSE(wd_.read_file("KOVRA.ini", settings)) << "fast detection writes no file";
        }
        kovra::set_system_root("");
        // With an error_code, remove_all reports a failure instead of throwing out of TearDown. An
        // empty root_, as after a skipped SetUp, removes nothing.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    WorkDir wd_;
    fs::path root_;
    std::set<int> fds_before_;
    size_t threads_before_ = 0;
};

TEST_F(FastDetection, PrinterOnlyAt115200OnCom4AfterThreeSilentPorts) {
    SilentPort com1("ttyS0"), com2("ttyS1"), com3("ttyS2");
    // The settings are read through the slave that the test holds open, so they can be compared
    // after the call has closed its own descriptor.
    termios before{};
    ASSERT_EQ(::tcgetattr(com1.pty().slave(), &before), 0);
    BoundPrinter com4(3, at_speed(115200));

    KOVRA_Deteccao d = fresh(kAnsweringWindowMs);
    ASSERT_EQ(KOVRA_DetectarRapido(&d), 1) << KOVRA_UltimoErro();
    // Both indexes count from 0: port 3 is ttyS3, and speed 4 is the last of 9600, 19200, 38400,
    // 57600 and 115200. The four speeds before it account for the four ignored probes expected
    // below.
    EXPECT_EQ(d.port_index, 3);
    EXPECT_EQ(d.speed_index, 4);
    EXPECT_EQ(d.baud, 115200);
    EXPECT_STREQ(d.device, "/dev/ttyS3");
    EXPECT_STREQ(d.device_path, "/dev/ttyS3");
    EXPECT_STREQ(d.skipped, "");
    // Heard at four speeds and dropped, then answered at 115200.
    EXPECT_EQ(com4->count(EventKind::ignored_at_speed), 4u);
    EXPECT_EQ(com4->count(EventKind::frame_received), 1u);
    // Every port is left with the settings it had.
    termios after{};
    ASSERT_EQ(::tcgetattr(com1.pty().slave(), &after), 0);
    EXPECT_TRUE(same_settings(before, after));
}

TEST_F(FastDetection, FirstPortInScanOrderWinsOverAnEarlierAnswer) {
    // COM4 answers at 9600 at once; COM1 only at 115200, four windows later.
    BoundPrinter com1(0, at_speed(115200));
    BoundPrinter com4(3, at_speed(9600));
    KOVRA_Deteccao d = fresh(kAnsweringWindowMs);
    ASSERT_EQ(KOVRA_DetectarRapido(&d), 1) << KOVRA_UltimoErro();
    // With windows of 300 ms, COM4 can answer in the first one, while COM1 answers only after four
    // have passed, about 1200 ms. A scan that took the first answer would report port 3 at 9600
    // here.
    EXPECT_EQ(d.port_index, 0);
    EXPECT_EQ(d.baud, 115200);
}

TEST_F(FastDetection, PrinterOnComXPath) {
    SilentPort com1("ttyS0");
    // COMX is reached through the path in ports.ini, so the printer's own slave path is enough and
    // no name has to be bound in /dev.
    kovra::vp::VirtualPrinter printer(at_speed(38400));
    printer.start();
    wd_.write_ports_ini(printer.slave_path());
    KOVRA_Deteccao d = fresh(kAnsweringWindowMs);
    ASSERT_EQ(KOVRA_DetectarRapido(&d), 1) << KOVRA_UltimoErro();
    // Indexes 0 to 3 are the fixed ports, so the first line of ports.ini is port 4. Speed index 2
    // is 38400.
    EXPECT_EQ(d.port_index, 4);
    EXPECT_EQ(d.speed_index, 2);
    EXPECT_EQ(std::string(d.device_path), printer.slave_path());
    printer.stop();
}

TEST_F(FastDetection, PrinterOnAListedUsbPortIsNamedByItsStableName) {
    // sysfs lists ttyUSB0 with a by-id link; the node is a pty in the private /dev.
    const fs::path iface = root_ / "sys/devices/usb1/1-2/1-2:1.0";
    // The tty directory sits below its USB interface directory, and the class entry made further
    // down points to it through its device link, as in a real sysfs.
    fs::create_directories(iface / "ttyUSB0");
    fs::create_directories(root_ / "sys/bus/usb-serial");
    fs::create_symlink(root_ / "sys/bus/usb-serial", iface / "ttyUSB0/subsystem");
    fs::create_directories(root_ / "sys/class/tty/ttyUSB0");
    fs::create_symlink(iface / "ttyUSB0", root_ / "sys/class/tty/ttyUSB0/device");
    // This empty file only makes the node exist in the fake tree. The device that answers is the
    // pty bound as ttyUSB0 in the private /dev.
    std::ofstream(root_ / "dev/ttyUSB0").close();
    fs::create_directories(root_ / "dev/serial/by-id");
    const std::string by_id = "usb-FTDI_FT232R_USB_UART_A10K3Z9Q-if00-port0";
    // The target is relative to the link's own directory: from dev/serial/by-id, two levels up is
    // dev, which gives dev/ttyUSB0.
    fs::create_symlink("../../ttyUSB0", root_ / "dev/serial/by-id" / by_id);
    BoundPrinter usb("ttyUSB0", at_speed(19200));
    SilentPort com2("ttyS1");

    KOVRA_Deteccao d = fresh(kAnsweringWindowMs);
    ASSERT_EQ(KOVRA_DetectarRapido(&d), 1) << KOVRA_UltimoErro();
    // A listed USB port is neither a fixed port nor an alias, so it has no index even though it
    // was found. The caller has to use the names: device holds the stable one, device_path the
    // node.
    EXPECT_EQ(d.port_index, -1);
    EXPECT_EQ(d.baud, 19200);
    EXPECT_EQ(std::string(d.device), "/dev/serial/by-id/" + by_id);
    EXPECT_STREQ(d.device_path, "/dev/ttyUSB0");
}

// No port is bound, ports.ini is not written and the fake sysfs is empty, so there is nothing to
// open. ENODEV tells this apart from ETIMEDOUT, which means that ports were probed and no printer
// answered.
TEST_F(FastDetection, NothingToProbeFailsAtOnce) {
    KOVRA_Deteccao d = fresh(0);
    errno = 0;
    EXPECT_EQ(KOVRA_DetectarRapido(&d), 0);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(d.ports_probed, 0);
    EXPECT_EQ(d.baud, 0);
    EXPECT_STREQ(d.device, "");
}

TEST_F(FastDetection, SixSilentPortsAnswerNothing) {
    SilentPort com1("ttyS0"), com2("ttyS1"), com3("ttyS2"), com4("ttyS3");
    // These two are not bound in /dev; ports.ini names their slave paths, and they make up the six
    // together with the four fixed ports.
    const Pty comx, comy;
    wd_.write_ports_ini(comx.slave_path(), comy.slave_path());
    // A short window keeps the case quick: five speeds of 40 ms make about 200 ms of waiting when
    // the ports are probed side by side.
    KOVRA_Deteccao d = fresh(40);
    errno = 0;
    EXPECT_EQ(KOVRA_DetectarRapido(&d), 0);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(d.ports_probed, 6);
    EXPECT_EQ(d.port_index, -1);
    EXPECT_NE(std::string(KOVRA_UltimoErro()).find("6 ports"), std::string::npos) << KOVRA_UltimoErro();
}

TEST_F(FastDetection, PortHeldByAnotherProcessIsSkippedWithItsReason) {
    BoundPrinter com2(1, at_speed(0));
    BoundPrinter com3(2, at_speed(0));
    // Another process holds COM2 the way the library takes a port.
    int ready[2];
    // The pipe carries one byte from the child, so the scan cannot start before the lock is known
    // to be held.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        // The child opens the port itself. A flock belongs to the open file description, so this
        // lock conflicts with one taken through any separate open of the same device.
        const int fd = ::open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_NONBLOCK);
        const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        (void)!::write(ready[1], held ? "y" : "n", 1);
        ::pause();
        // _exit ends the child without running the destructors and exit handlers it inherited from
        // the test process.
        _exit(0);
    }
    ::close(ready[1]);
    // The parent has closed its write end, so if the child dies without reporting, the read
    // returns 0 and fails the assertion instead of blocking for good.
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(held, 'y');

    KOVRA_Deteccao d = fresh(kAnsweringWindowMs);
    // The result is kept and checked only after the child has been killed and reaped, because a
    // failing ASSERT returns at once and would leave the child in pause().
    const int found = KOVRA_DetectarRapido(&d);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ASSERT_EQ(found, 1) << KOVRA_UltimoErro();
    EXPECT_EQ(d.port_index, 2);
    EXPECT_STREQ(d.skipped, "/dev/ttyS1: in use by another process\n");
    // A port in use must not receive a single byte of a probe, even though a printer that could
    // answer is bound there.
    EXPECT_EQ(com2->count(EventKind::frame_received), 0u);
}

TEST_F(FastDetection, DeviceAnsweringOnlyNakIsNoPrinter) {
    // The reply ignores the speed, so each probe gets a NAK. That counts as no printer, and the
    // port is still tried at the remaining speeds, which the five recorded probes show.
    ScriptedDevice nak(0, [](speed_t) { return Bytes{KOVRA_NAK}; });
    KOVRA_Deteccao d = fresh(0);  // the default window
    errno = 0;
    EXPECT_EQ(KOVRA_DetectarRapido(&d), 0);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(d.ports_probed, 1);
    // Copied at once, so that the checks below work on this call's message whatever the library
    // does with its buffer later.
    const std::string why = KOVRA_UltimoErro();
    EXPECT_NE(why.find("within 150 ms"), std::string::npos) << why;
    EXPECT_NE(why.find("/dev/ttyS0: answered NAK only"), std::string::npos) << why;
    EXPECT_EQ(nak.probes().size(), 5u);  // one probe per speed
}

// One refused call: the size and window put into an otherwise valid record.
struct BadCall {
    const char* name;
    unsigned size;
    int window_ms;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of its raw bytes.
void PrintTo(const BadCall& row, std::ostream* os) { *os << row.name; }

// Deriving from FastDetection keeps its checks for leaked descriptors and threads in force for
// refused calls too.
class FastDetectionRefuses : public FastDetection, public testing::WithParamInterface<BadCall> {};

TEST_P(FastDetectionRefuses, WithEinvalAndItsReason) {
    BoundPrinter com1(0, at_speed(0));
    KOVRA_Deteccao d = fresh(GetParam().window_ms);
    // Overwrites the correct size set by fresh(), so the rows with a wrong window pass the real
    // size and fail for the window alone.
    d.size = GetParam().size;
    errno = 0;
    EXPECT_EQ(KOVRA_DetectarRapido(&d), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(std::string(KOVRA_UltimoErro()).find("KOVRA_DetectarRapido"), std::string::npos);
    // A printer is ready on COM1, so an empty event list shows that the arguments are checked
    // before any probe is sent.
    EXPECT_TRUE(com1->events().empty());
}

// The rows sit right at the limits: one byte less than the record, one millisecond below zero and
// one above the longest window. A window of 0 is valid, so the two size rows can use it.
INSTANTIATE_TEST_SUITE_P(
    BadRecords, FastDetectionRefuses,
    testing::Values(BadCall{"SizeZero", 0, 0}, BadCall{"SizeTooSmall", sizeof(KOVRA_Deteccao) - 1, 0},
                    BadCall{"NegativeWindow", sizeof(KOVRA_Deteccao), -1},
                    BadCall{"WindowTooLong", sizeof(KOVRA_Deteccao), KOVRA_JANELA_MAXIMA_MS + 1}),
    [](const testing::TestParamInfo<BadCall>& row) { return std::string(row.param.name); });

// A plain TEST rather than a fixture case, since it needs no private /dev and runs where the
// others are skipped.
TEST(FastDetectionNull, NullRecordIsRefused) {
    errno = 0;
    EXPECT_EQ(KOVRA_DetectarRapido(nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
