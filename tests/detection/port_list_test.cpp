// SPDX-License-Identifier: MIT
// KOVRA_ListarPortas against small sysfs and /dev trees of the test's own:
// a fixed UART, a ttyS with no UART, a USB-serial adapter with a by-id
// link, a CDC-ACM device, and ttys that are no serial port.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra.h"
#include "port/port_list.h"

namespace {

namespace fs = std::filesystem;

// A throw-away tree standing for "/", with sys/ and dev/ as the kernel and
// udev lay them out.
class FakeRoot {
public:
    // A constructor cannot use ASSERT, which returns a value-less failure, so a failed mkdtemp is
    // only recorded here.
    FakeRoot() {
        char dir[] = "/tmp/kovra-root-XXXXXX";
        EXPECT_NE(::mkdtemp(dir), nullptr);
        root_ = dir;
        fs::create_directories(root_ / "sys/class/tty");
        fs::create_directories(root_ / "dev");
    }
    // The system root is reset before the tree goes, so that later tests in the same process do
    // not look into a removed directory.
    ~FakeRoot() {
        kovra::set_system_root("");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string path() const { return root_.string(); }

    // Non-empty text gets a trailing newline, as sysfs attributes have, so the library must strip
    // it. Without text the file is created empty. Parent directories are made as needed.
    void file(const std::string& at, const std::string& text = "") const {
        fs::create_directories((root_ / at).parent_path());
        std::ofstream(root_ / at) << text << (text.empty() ? "" : "\n");
    }
    // The target is stored as given and need not exist. A relative one is resolved from the
    // directory of the link, not from the root of the tree.
    void link(const std::string& at, const std::string& target) const {
        fs::create_directories((root_ / at).parent_path());
        fs::create_symlink(target, root_ / at);
    }
    // A device directory of sysfs with its subsystem link.
    void device(const std::string& at, const std::string& subsystem) const {
        // The subsystem link points to sys/bus/<subsystem>, which is not created here. The link
        // may dangle, since the subsystem's name is the last part of its target.
        fs::create_directories(root_ / at);
        link(at + "/subsystem", (root_ / "sys/bus" / subsystem).string());
    }
    // sys/class/tty/<name>, its device link (none for ""), the node in dev/.
    void tty(const std::string& name, const std::string& device_dir, const std::string& type = "") const {
        fs::create_directories(root_ / "sys/class/tty" / name);
        // The link target is absolute and includes root_, so that following it stays inside the
        // tree instead of reaching the machine's own /sys.
        if (!device_dir.empty()) link("sys/class/tty/" + name + "/device", (root_ / device_dir).string());
        if (!type.empty()) file("sys/class/tty/" + name + "/type", type);
        // The node is an ordinary empty file. That is enough for listing, which must work without
        // opening a real terminal.
        file("dev/" + name);
    }

private:
    fs::path root_;
};

// The USB bus directory under which both adapters below hang as devices 1-2 and 1-3.
constexpr const char* kUsbBus = "sys/devices/pci0000:00/0000:00:14.0/usb1";

// The machine of the table below.
void build_shop_till(const FakeRoot& r) {
    // Type 4 is what the table below expects as "16550A UART", while ports of type 0 are left out
    // of the list.
    r.device("sys/devices/pnp0/00:01", "pnp");
    r.tty("ttyS0", "sys/devices/pnp0/00:01", "4");
    // The legacy ports the kernel always makes: nothing answered there.
    r.device("sys/devices/platform/serial8250", "platform");
    r.tty("ttyS1", "sys/devices/platform/serial8250", "0");
    r.tty("ttyS10", "sys/devices/platform/serial8250", "0");
    // A UART beyond COM4, and one whose node udev never made.
    r.device("sys/devices/pci0000:00/0000:00:16.3", "pci");
    // The COM names stop at COM4, which is ttyS3, so this port is listed with an empty com_name.
    r.tty("ttyS4", "sys/devices/pci0000:00/0000:00:16.3", "4");
    r.tty("ttyS5", "sys/devices/pci0000:00/0000:00:16.3", "4");
    // tty() makes a node each time, so this one is taken away again to leave a port that sysfs
    // knows and /dev does not.
    fs::remove(fs::path(r.path()) / "dev/ttyS5");

    // The identity files belong to the USB device, two levels above the ttyUSB0 directory that the
    // tty's device link points to. The library has to climb from there to find them.
    const std::string ftdi = std::string(kUsbBus) + "/1-2";
    // The ids are hexadecimal text without a prefix: "0403" has to come out as 0x0403, which is
    // 1027, and not as 403.
    r.file(ftdi + "/idVendor", "0403");
    r.file(ftdi + "/idProduct", "6001");
    r.file(ftdi + "/manufacturer", "FTDI");
    r.file(ftdi + "/product", "FT232R USB UART");
    r.file(ftdi + "/serial", "A10K3Z9Q");
    r.device(ftdi + "/1-2:1.0", "usb");
    r.device(ftdi + "/1-2:1.0/ttyUSB0", "usb-serial");
    r.tty("ttyUSB0", ftdi + "/1-2:1.0/ttyUSB0");

    // This device has no product or serial file, so those fields stay empty, and the description
    // falls back on the interface text: manufacturer, " - ", interface.
    const std::string acm = std::string(kUsbBus) + "/1-3";
    r.file(acm + "/idVendor", "2341");
    r.file(acm + "/idProduct", "0043");
    r.file(acm + "/manufacturer", "Arduino (www.arduino.cc)");
    r.device(acm + "/1-3:1.0", "usb");
    r.file(acm + "/1-3:1.0/interface", "CDC Abstract Control Model");
    // A CDC-ACM tty links straight to its interface directory, so the identity files are one level
    // up here, not two.
    r.tty("ttyACM0", acm + "/1-3:1.0");

    // No device behind them: a virtual console and the pty multiplexer.
    r.tty("tty0", "");
    r.tty("ptmx", "");

    // ttyUSB0 has a by-id and a by-path link, and the by-id one must win. ttyACM0 has only a
    // by-path link, which then serves as its stable name.
    r.link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3Z9Q-if00-port0", "../../ttyUSB0");
    r.link("dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", "../../ttyUSB0");
    r.link("dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0", "../../ttyACM0");
}

// The expected fields of one listed port. An id of -1 means that the port has no USB identity, and
// an empty string that a text is not known.
struct Row {
    const char* device;
    const char* stable_name;
    const char* com_name;
    int kind;
    int vendor_id;
    int product_id;
    const char* manufacturer;
    const char* product;
    const char* serial_number;
    const char* description;
};

// In the order listed: ttyS1 and ttyS10 have no UART, ttyS5 no node, and
// tty0 and ptmx are no serial ports.
const Row kShopTill[] = {
    {"/dev/ttyACM0", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0", "", KOVRA_PORTA_ACM, 0x2341,
     0x0043, "Arduino (www.arduino.cc)", "", "", "Arduino (www.arduino.cc) - CDC Abstract Control Model"},
    {"/dev/ttyS0", "", "COM1", KOVRA_PORTA_UART, -1, -1, "", "", "", "16550A UART"},
    {"/dev/ttyS4", "", "", KOVRA_PORTA_UART, -1, -1, "", "", "", "16550A UART"},
    {"/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3Z9Q-if00-port0", "", KOVRA_PORTA_USB,
     0x0403, 0x6001, "FTDI", "FT232R USB UART", "A10K3Z9Q", "FTDI FT232R USB UART"},
};

// Prints the device in failure messages rather than the row's bytes, which would be mostly
// pointers.
void PrintTo(const Row& row, std::ostream* os) { *os << row.device; }

// Builds the tree, points the library at it and lists the ports afresh for each case. The list is
// freed in TearDown, before root_ is destroyed with the fixture.
class PortList : public testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        build_shop_till(root_);
        kovra::set_system_root(root_.path());
        list_ = KOVRA_ListarPortas();
        ASSERT_NE(list_, nullptr) << KOVRA_UltimoErro();
    }
    // Runs even when the assertion in SetUp failed; list_ is then null, which KOVRA_LiberarPortas
    // accepts.
    void TearDown() override { KOVRA_LiberarPortas(list_); }

    FakeRoot root_;
    KOVRA_ListaPortas* list_ = nullptr;
};

TEST_P(PortList, FieldsOfEachPort) {
    const Row& want = GetParam();
    ASSERT_EQ(KOVRA_ContarPortas(list_), static_cast<int>(std::size(kShopTill)));
    // A row's position in the table is also its expected position in the list, so the order is
    // checked along with the fields: ttyUSB0 must be at index 3. The search ends because each
    // parameter comes from this same table.
    int at = 0;
    while (std::string(kShopTill[at].device) != want.device) ++at;
    const KOVRA_Porta* p = KOVRA_ObterPorta(list_, at);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->size, sizeof(KOVRA_Porta));
    EXPECT_STREQ(p->device, want.device);
    EXPECT_STREQ(p->stable_name, want.stable_name);
    EXPECT_STREQ(p->com_name, want.com_name);
    EXPECT_EQ(p->kind, want.kind);
    EXPECT_EQ(p->vendor_id, want.vendor_id);
    EXPECT_EQ(p->product_id, want.product_id);
    EXPECT_STREQ(p->manufacturer, want.manufacturer);
    EXPECT_STREQ(p->product, want.product);
    EXPECT_STREQ(p->serial_number, want.serial_number);
    EXPECT_STREQ(p->description, want.description);
}

// Drops the five characters of "/dev/", since a test name may not contain slashes: "/dev/ttyS0"
// becomes "ttyS0".
std::string row_name(const testing::TestParamInfo<Row>& info) {
    return std::string(info.param.device).substr(5);
}

INSTANTIATE_TEST_SUITE_P(ShopTill, PortList, testing::ValuesIn(kShopTill), row_name);

// Uses the parameterized fixture as a plain one, which works because SetUp does not call
// GetParam(). The table has four rows, so index 4 is the first one past the end.
TEST_F(PortList, IndexOutOfRangeAndNullList) {
    errno = 0;
    EXPECT_EQ(KOVRA_ObterPorta(list_, static_cast<int>(std::size(kShopTill))), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(std::string(KOVRA_UltimoErro()).find("out of range"), std::string::npos);
    EXPECT_EQ(KOVRA_ObterPorta(list_, -1), nullptr);
    EXPECT_EQ(KOVRA_ObterPorta(nullptr, 0), nullptr);
    EXPECT_EQ(KOVRA_ContarPortas(nullptr), 0);
    KOVRA_LiberarPortas(nullptr);
}

TEST(PortListing, NoSysfsIsAFailureWithItsReason) {
    FakeRoot root;
    // Only sys goes; dev stays, so the failure comes from the missing sys/class/tty alone.
    fs::remove_all(fs::path(root.path()) / "sys");
    kovra::set_system_root(root.path());
    errno = 0;
    EXPECT_EQ(KOVRA_ListarPortas(), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(std::string(KOVRA_UltimoErro()).find("sys/class/tty"), std::string::npos);
}

// An empty list is a success: the pointer is not null and must still be freed. Only a listing that
// could not be made returns null, as in the case above.
TEST(PortListing, AMachineWithoutSerialPortsGivesAnEmptyList) {
    FakeRoot root;
    root.tty("tty1", "");
    kovra::set_system_root(root.path());
    KOVRA_ListaPortas* list = KOVRA_ListarPortas();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(KOVRA_ContarPortas(list), 0);
    KOVRA_LiberarPortas(list);
}

}  // namespace
