// SPDX-License-Identifier: MIT
// KOVRA.ini and ports.ini are read only when they are regular files, and
// only as text: a directory, a FIFO or a device behind either name is
// refused at once with a reason naming it, and a NUL byte is malformed
// input with its line number.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kovra.h"
#include "work_dir.h"

namespace {

using kovra::test::WorkDir;
using namespace std::string_literals;

// Calls the two configuration readers on names that lead to something other than a regular file,
// and on regular files holding a NUL byte. Each row picks a reader, a maker that creates the
// object and the errno and phrases the refusal must carry. The test body runs the maker in a new
// WorkDir, calls the reader, then checks errno, the reason and the two device globals. File names
// are relative, so the WorkDir must exist before a maker or a reader runs. One further test holds
// a FIFO open at both ends.
enum class Reader { settings, aliases };

struct FileRow {
    const char* name;
    Reader reader;
    // Runs before the reader and receives the same relative name that the reason must later
    // contain.
    std::function<void(const WorkDir&, const std::string& file)> make;
    int error;
    std::vector<std::string> mentions;
};

void PrintTo(const FileRow& row, std::ostream* os) { *os << row.name; }
std::string file_row_name(const testing::TestParamInfo<FileRow>& row) { return row.param.name; }

const char* file_of(Reader reader) { return reader == Reader::settings ? "KOVRA.ini" : "ports.ini"; }

// An ASSERT here ends only this helper, not the calling test, which then goes on to the reader.
void directory(const WorkDir&, const std::string& file) { ASSERT_EQ(::mkdir(file.c_str(), 0700), 0); }
// No writer ever opens it: a blocking open would wait for ever.
void fifo(const WorkDir&, const std::string& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }
// Reading this device gives zero bytes without end, so a reader waiting for end of file would
// never finish.
void link_to_zero(const WorkDir&, const std::string& file) { ASSERT_EQ(::symlink("/dev/zero", file.c_str()), 0); }
// This device reports end of file at once, so without a check of the file type it would pass for
// an empty file.
void link_to_null(const WorkDir&, const std::string& file) { ASSERT_EQ(::symlink("/dev/null", file.c_str()), 0); }
void contents(const WorkDir& wd, const std::string& file, const std::string& text) { wd.write_file(file, text); }

// The two buffers are thrown away: these rows look only at the result, errno, the reason and the
// globals.
int call(Reader reader) {
    if (reader == Reader::aliases) return int_read();
    char port[10], speed[10];
    return read_config_file(port, speed);
}

class NotAFile : public testing::TestWithParam<FileRow> {};

TEST_P(NotAFile, RefusedWithItsReason) {
    const FileRow& row = GetParam();
    WorkDir wd;
    const std::string file = file_of(row.reader);
    row.make(wd, file);
    // Known old values make a partial update visible: a refused file must leave both paths as they
    // were.
    std::strcpy(DevX, "old-x");
    std::strcpy(DevY, "old-y");
    // Cleared so that a value left by the setup cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(call(row.reader), -1);
    // Saved first, because the calls that follow may change errno.
    const int error = errno;
    const std::string reason = KOVRA_UltimoErro();
    EXPECT_EQ(error, row.error) << strerrorname_np(error) << ": " << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    EXPECT_NE(reason.find(file), std::string::npos) << reason;
    for (const auto& part : row.mentions)
        EXPECT_NE(reason.find(part), std::string::npos) << "reason: " << reason << "\nlacks:  " << part;
    EXPECT_STREQ(DevX, "old-x");
    EXPECT_STREQ(DevY, "old-y");
}

// Makes two rows from one maker, with adjacent literals joined into the name: "Directory" gives
// SettingsDirectory and AliasesDirectory. The trailing arguments become the list of mentions.
#define BOTH(label, maker, error, ...)                                              \
    FileRow{"Settings" label, Reader::settings, maker, error, {__VA_ARGS__}},       \
        FileRow{"Aliases" label, Reader::aliases, maker, error, {__VA_ARGS__}}

INSTANTIATE_TEST_SUITE_P(
    Table, NotAFile,
    testing::Values(
        BOTH("Directory", directory, EISDIR, "is a directory, not a file"),
        BOTH("Fifo", fifo, EINVAL, "is a FIFO, not a file"),
        BOTH("LinkToDevZero", link_to_zero, EINVAL, "is a character device, not a file"),
        BOTH("LinkToDevNull", link_to_null, EINVAL, "is a character device, not a file"),
        // Read as text, [CO\0M1] would be the port "CO".
        FileRow{"SettingsNulInPortName", Reader::settings,
                [](const WorkDir& wd, const std::string& f) {
                    // The s suffix keeps the literal's full length; a conversion from const char*
                    // would stop at the NUL, leaving "[PORTA]\n[CO".
                    contents(wd, f, "[PORTA]\n[CO\0M1]\n\n[VELOCIDADE]\n[9600]\n"s);
                },
                EINVAL, {"line 2", "NUL byte"}},
        FileRow{"SettingsNulBetweenTokens", Reader::settings,
                [](const WorkDir& wd, const std::string& f) {
                    contents(wd, f, "[PORTA]\n[COM1]\n\0\n[VELOCIDADE]\n[9600]\n"s);
                },
                EINVAL, {"line 3", "NUL byte"}},
        FileRow{"AliasesNulInFirstLine", Reader::aliases,
                [](const WorkDir& wd, const std::string& f) {
                    // The literal is split because "\07" would be read as one octal escape, not as
                    // a NUL followed by the digit 7.
                    contents(wd, f, "/dev/pts/\0" "7\n/dev/pts/8\n"s);
                },
                EINVAL, {"line 1", "NUL byte"}},
        FileRow{"AliasesNulInSecondLine", Reader::aliases,
                [](const WorkDir& wd, const std::string& f) {
                    // The first line is valid here, yet DevX must keep its old value: nothing is
                    // stored before the second line has passed.
                    contents(wd, f, "/dev/pts/7\n/dev/\0pts/8\n"s);
                },
                EINVAL, {"line 2", "NUL byte"}}),
    file_row_name);

// The same FIFO once a writer holds it open: still refused, not read.
TEST(NotAFile, FifoWithAWriterIsRefusedToo) {
    WorkDir wd;
    ASSERT_EQ(::mkfifo("KOVRA.ini", 0600), 0);
    // The read end comes first: a non-blocking open for writing fails with ENXIO while a FIFO has
    // no reader.
    const int reader_end = ::open("KOVRA.ini", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader_end, 0);
    const int writer_end = ::open("KOVRA.ini", O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer_end, 0);
    char port[10], speed[10];
    EXPECT_EQ(read_config_file(port, speed), -1);
    EXPECT_EQ(errno, EINVAL);
    ::close(writer_end);
    ::close(reader_end);
}

}  // namespace
