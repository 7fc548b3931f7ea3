// SPDX-License-Identifier: MIT
// KOVRA.ini: writer and reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "kovra.h"
#include "private_ports.h"
#include "work_dir.h"

namespace {

using kovra::test::WorkDir;

// Exercises write_config and read_config_file on real files in a temporary directory. The writer
// tests compare exact bytes, read them back, and list the directory to prove that success and
// failure alike leave no extra file. Failures are provoked with bad indexes, a directory in the
// way, a full file system and a read-only one; the last two mount a tmpfs over the work directory.
// The reader tests pass buffers with guard bytes behind them, to see which buffer was written and
// how far.
std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
}

// ---- writer ----------------------------------------------------------------

struct WriteRow {
    // Indexes, not values: port 0 is COM1, 4 is COMX and 5 is COMY; speed 0 is 9600 and 4 is
    // 115200.
    int port, speed;
    const char* bytes;
    const char* port_name;
    const char* speed_name;
};

void PrintTo(const WriteRow& row, std::ostream* os) { *os << row.port << "," << row.speed; }

class WriteConfig : public testing::TestWithParam<WriteRow> {};

TEST_P(WriteConfig, ExactBytesAndReadBack) {
    const WriteRow& row = GetParam();
    WorkDir wd;
    ASSERT_EQ(write_config(row.port, row.speed), 1);
    std::string contents;
    ASSERT_TRUE(wd.read_file("KOVRA.ini", contents));
    EXPECT_EQ(contents, row.bytes);
    // A single entry shows that no temporary file stayed behind after the write.
    EXPECT_EQ(entries(wd.path()), std::set<std::string>{"KOVRA.ini"});
    char port[10], speed[10];
    ASSERT_EQ(read_config_file(port, speed), 1);
    EXPECT_STREQ(port, row.port_name);
    EXPECT_STREQ(speed, row.speed_name);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteConfig,
    testing::Values(
        WriteRow{0, 0, "[PORTA]\n[COM1]\n\n[VELOCIDADE]\n[9600]\n", "COM1", "9600"},
        WriteRow{0, 4, "[PORTA]\n[COM1]\n\n[VELOCIDADE]\n[115200]\n", "COM1", "115200"},  // 38 bytes
        WriteRow{3, 1, "[PORTA]\n[COM4]\n\n[VELOCIDADE]\n[19200]\n", "COM4", "19200"},
        WriteRow{4, 2, "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[38400]\n", "COMX", "38400"},
        WriteRow{5, 4, "[PORTA]\n[COMY]\n\n[VELOCIDADE]\n[115200]\n", "COMY", "115200"}));

TEST(WriteConfigFile, ReplacesAnExistingFileWhole) {
    WorkDir wd;
    // The old file has 227 bytes and the new one 36, so overwriting in place without truncation
    // would leave a visible tail.
    wd.write_file("KOVRA.ini", std::string(200, '[') + "a much longer previous file");
    ASSERT_EQ(write_config(1, 0), 1);
    std::string contents;
    ASSERT_TRUE(wd.read_file("KOVRA.ini", contents));
    EXPECT_EQ(contents, "[PORTA]\n[COM2]\n\n[VELOCIDADE]\n[9600]\n");
}

TEST(WriteConfigFile, BadIndexTouchesNothing) {
    // Valid ports run from 0 to 5 and speeds from 0 to 4, so the first four pairs each step just
    // outside one limit while the other index is valid.
    const std::pair<int, int> bad[] = {{-1, 0}, {6, 0}, {0, -1}, {0, 5}, {100, 100}};
    for (const auto& [port, speed] : bad) {
        // A new directory for each pair, since the first half checks that a refused call creates
        // nothing and the second half adds a file.
        WorkDir wd;
        EXPECT_EQ(write_config(port, speed), 0) << port << "," << speed;
        EXPECT_TRUE(entries(wd.path()).empty()) << port << "," << speed;
        wd.write_file("KOVRA.ini", "previous settings");
        EXPECT_EQ(write_config(port, speed), 0);
        std::string contents;
        ASSERT_TRUE(wd.read_file("KOVRA.ini", contents));
        EXPECT_EQ(contents, "previous settings");
        EXPECT_EQ(entries(wd.path()), std::set<std::string>{"KOVRA.ini"});
    }
}

TEST(WriteConfigFile, RenameFailureLeavesNoTemporary) {
    WorkDir wd;
    // A file cannot be renamed onto a directory, so the final step of the write fails. The entry
    // inside keeps the directory from being removed as an empty one, and must itself survive.
    ASSERT_EQ(::mkdir("KOVRA.ini", 0755), 0);
    wd.write_file("KOVRA.ini/keep", "x");
    EXPECT_EQ(write_config(1, 1), 0);
    EXPECT_EQ(entries(wd.path()), std::set<std::string>{"KOVRA.ini"});
    EXPECT_EQ(entries(wd.path() + "/KOVRA.ini"), std::set<std::string>{"keep"});
}

// A tmpfs mounted over the work directory for one test, entered and left.
class ScratchFs {
public:
    ScratchFs(const std::string& dir, const std::string& data, bool read_only) : dir_(dir) {
        mounted_ = kovra::test::mount_private_tmpfs(dir, data, read_only, &why_);
        // Mounting over the current directory does not move the process into the new file system;
        // its relative names would still reach the covered directory until it enters the path
        // again.
        if (mounted_) mounted_ = ::chdir(dir.c_str()) == 0;
    }
    // Leaves before unmounting, because a file system in use as a current directory is busy, then
    // enters the path again to get back to the directory underneath. Declared after the WorkDir in
    // each test, this object is destroyed first, while that directory still exists.
    ~ScratchFs() {
        if (!mounted_) return;
        (void)::chdir("/");
        kovra::test::unmount_private(dir_);
        (void)::chdir(dir_.c_str());
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    std::string dir_;
    // Filled by the mount helper and printed when the mounted() assertion fails.
    std::string why_;
    bool mounted_ = false;
};

TEST(WriteConfigFile, FullFileSystemKeepsThePreviousFile) {
    KOVRA_REQUIRE_PRIVATE_PORTS();
    WorkDir wd;
    // With 4 KiB pages this gives two pages of data: the previous settings take one and the filler
    // takes the other, in eight writes of 512 bytes.
    ScratchFs fs(wd.path(), "size=8k", false);
    ASSERT_TRUE(fs.mounted()) << fs.why();
    wd.write_file("KOVRA.ini", "previous settings");
    {
        const int fd = ::open("filler", O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(512, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        // Checked before close() can change errno, and proves that the loop stopped for lack of
        // space and not for another error.
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
    }
    // The new 38 bytes find no room. Truncating the old file first would have lost it, so it must
    // stay intact until its replacement is complete.
    EXPECT_EQ(write_config(0, 4), 0);
    std::string contents;
    ASSERT_TRUE(wd.read_file("KOVRA.ini", contents));
    EXPECT_EQ(contents, "previous settings");
    EXPECT_EQ(entries(wd.path()), (std::set<std::string>{"KOVRA.ini", "filler"}));
}

TEST(WriteConfigFile, ReadOnlyDirectoryCreatesNothing) {
    KOVRA_REQUIRE_PRIVATE_PORTS();
    WorkDir wd;
    // A read-only mount stops root as well, which removing write permission from the directory
    // would not.
    ScratchFs fs(wd.path(), "", true);
    ASSERT_TRUE(fs.mounted()) << fs.why();
    EXPECT_EQ(write_config(0, 0), 0);
    EXPECT_TRUE(entries(wd.path()).empty());
}

class WritePermissions : public testing::TestWithParam<mode_t> {};

TEST_P(WritePermissions, AsAPlainCreateWouldGive) {
    WorkDir wd;
    const mode_t mask = GetParam();
    // The umask belongs to the whole process, so it is restored right after the call, before an
    // ASSERT can leave the test.
    const mode_t previous = ::umask(mask);
    const int result = write_config(2, 3);
    ::umask(previous);
    ASSERT_EQ(result, 1);
    struct stat st{};
    ASSERT_EQ(::stat("KOVRA.ini", &st), 0);
    // The mask 07777 drops the file type bits and keeps the permissions. With umask 027 the result
    // must be 0640; a temporary file left at mkstemp's 0600 would fail here.
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
}

INSTANTIATE_TEST_SUITE_P(Umasks, WritePermissions, testing::Values(022, 027, 077, 0),
                         [](const testing::TestParamInfo<mode_t>& param) {
                             // Test names allow only letters, digits and underscores; three octal
                             // digits turn 022 into umask_022 and 0 into umask_000.
                             char name[24];
                             std::snprintf(name, sizeof name, "umask_%03o", static_cast<unsigned>(param.param));
                             return std::string(name);
                         });

// ---- reader ----------------------------------------------------------------

constexpr char kFill = '#';
constexpr size_t kGuarded = 16;  // the 10-byte buffer and 6 guard bytes

struct ReadRow {
    const char* name;
    std::string file;
    int result;
    // An empty string is not the same as nullopt: it means that the reader stored just a
    // terminator.
    std::optional<std::string> port;   // nullopt: buffer untouched
    std::optional<std::string> speed;
};

void PrintTo(const ReadRow& row, std::ostream* os) { *os << row.name; }

class ReadConfig : public testing::TestWithParam<ReadRow> {};

// Taking the array by reference fixes its size at 16, so a plain 10-byte buffer without guard
// bytes does not compile here.
void expect_buffer(const char (&buffer)[kGuarded], const std::optional<std::string>& expected) {
    if (expected) {
        // The search stops at 10 bytes, so a missing terminator cannot make it run into the guard.
        EXPECT_EQ(std::string(buffer, ::strnlen(buffer, 10)), *expected);
        EXPECT_EQ(buffer[expected->size()], '\0');
    } else {
        EXPECT_EQ(std::string(buffer, 10), std::string(10, kFill));
    }
    // Bytes 10 to 15 must keep the fill whether or not the call succeeded.
    EXPECT_EQ(std::string(buffer + 10, kGuarded - 10), std::string(kGuarded - 10, kFill))
        << "written beyond the 10-byte buffer";
}

TEST_P(ReadConfig, Table) {
    const ReadRow& row = GetParam();
    WorkDir wd;
    wd.write_file("KOVRA.ini", row.file);
    char port[kGuarded], speed[kGuarded];
    std::memset(port, kFill, sizeof port);
    std::memset(speed, kFill, sizeof speed);
    EXPECT_EQ(read_config_file(port, speed), row.result);
    expect_buffer(port, row.port);
    expect_buffer(speed, row.speed);
}

// As keys, neither matches the expected name, so those rows fail whatever the length; the guard
// bytes show that long tokens do not spill into the caller's buffers.
const std::string k49(49, 'K');
const std::string k50(50, 'K');

// A token runs from "[" to the next "]", and text between tokens is skipped: "[[CO\nM1]" yields
// "[CO\nM1". The port is stored as soon as its own token is complete, before the speed key is
// checked, so third_key_wrong returns -1 with "COM1" already in the buffer. A value of 9
// characters fits with its terminator; one of 10 is refused and leaves its buffer untouched.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadConfig,
    testing::Values(
        ReadRow{"as_written", "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[57600]\n", 1, "COMX", "57600"},
        ReadRow{"extra_text", "Settings ] of the shop\n[PORTA] [COM2] x [VELOCIDADE][19200] ; note [9600]\n",
                1, "COM2", "19200"},
        ReadRow{"lower_case_key", "[porta]\n[COM1]\n\n[VELOCIDADE]\n[9600]\n", -1, std::nullopt,
                std::nullopt},
        ReadRow{"third_key_wrong", "[PORTA][COM1][SPEED][9600]", -1, "COM1", std::nullopt},
        ReadRow{"blanks_kept", "[PORTA][ COM1 ][VELOCIDADE][9600]", 1, " COM1 ", "9600"},
        ReadRow{"empty_tokens", "[PORTA][][VELOCIDADE][]", 1, "", ""},
        ReadRow{"bracket_and_newline_inside", "[PORTA][[CO\nM1][VELOCIDADE][96]", 1, "[CO\nM1", "96"},
        ReadRow{"stops_after_port_value", "[PORTA]\n[COM3]\n", -1, "COM3", std::nullopt},
        ReadRow{"stops_inside_port_value", "[PORTA]\n[COM3", -1, std::nullopt, std::nullopt},
        ReadRow{"stops_after_third_key", "[PORTA][COM3][VELOCIDADE]", -1, "COM3", std::nullopt},
        ReadRow{"stops_inside_speed", "[PORTA][COM3][VELOCIDADE][96", -1, "COM3", std::nullopt},
        ReadRow{"empty_file", "", -1, std::nullopt, std::nullopt},
        ReadRow{"key_of_49", "[" + k49 + "][COM1][VELOCIDADE][9600]", -1, std::nullopt, std::nullopt},
        ReadRow{"key_of_50", "[" + k50 + "][COM1][VELOCIDADE][9600]", -1, std::nullopt, std::nullopt},
        ReadRow{"speed_key_of_50", "[PORTA][COM1][" + k50 + "]", -1, "COM1", std::nullopt},
        ReadRow{"names_of_9", "[PORTA][ABCDEFGHI][VELOCIDADE][123456789]", 1, "ABCDEFGHI",
                "123456789"},
        ReadRow{"port_name_of_10", "[PORTA][ABCDEFGHIJ][VELOCIDADE][9600]", -1, std::nullopt,
                std::nullopt},
        ReadRow{"speed_name_of_10", "[PORTA][COM1][VELOCIDADE][1234567890]", -1, "COM1",
                std::nullopt},
        ReadRow{"port_name_of_49", "[PORTA][" + k49 + "][VELOCIDADE][9600]", -1, std::nullopt,
                std::nullopt}),
    [](const testing::TestParamInfo<ReadRow>& param) { return std::string(param.param.name); });

// Callers can fill both buffers with defaults beforehand, since a missing file changes neither.
TEST(ReadConfigFile, MissingFileLeavesBuffersAlone) {
    WorkDir wd;
    char port[kGuarded], speed[kGuarded];
    std::memset(port, kFill, sizeof port);
    std::memset(speed, kFill, sizeof speed);
    EXPECT_EQ(read_config_file(port, speed), -1);
    expect_buffer(port, std::nullopt);
    expect_buffer(speed, std::nullopt);
}

}  // namespace
