// SPDX-License-Identifier: MIT
// ports.ini: the device paths of COMX and COMY.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "kovra.h"
#include "work_dir.h"

namespace {

using kovra::test::WorkDir;

// Writes ports.ini in a new directory, calls int_read and compares its result and the globals DevX
// and DevY with the row. Both globals are set to old values first, so the table also shows when a
// path is left alone. A last test calls int_read twice in one directory to check that a shorter
// path fully replaces a longer one.
struct AliasRow {
    const char* name;
    std::string file;  // "<missing>": no ports.ini at all
    int result;
    std::string dev_x;  // expected after the call
    std::string dev_y;
};

void PrintTo(const AliasRow& row, std::ostream* os) { *os << row.name; }

// The globals hold 20 bytes: 19 characters and the terminator fit, 20 characters do not.
const std::string k19(19, 'x');
const std::string k20(20, 'x');

class IntRead : public testing::TestWithParam<AliasRow> {};

TEST_P(IntRead, Table) {
    const AliasRow& row = GetParam();
    WorkDir wd;
    if (row.file != "<missing>") wd.write_file("ports.ini", row.file);
    std::strcpy(DevX, "old-x");
    std::strcpy(DevY, "old-y");
    EXPECT_EQ(int_read(), row.result);
    EXPECT_EQ(std::string(DevX), row.dev_x);
    EXPECT_EQ(std::string(DevY), row.dev_y);
    // Index 19 is the last byte, which a 19-character path needs for its terminator.
    EXPECT_EQ(DevX[19], '\0');
    EXPECT_EQ(DevY[19], '\0');
}

// An absent second line differs from an empty one: "/dev/a\n" leaves DevY at "old-y", while
// "/dev/a\n\n" sets it to "". A line that is too long rejects the whole file, so second_of_20
// leaves DevX unchanged too.
INSTANTIATE_TEST_SUITE_P(
    Table, IntRead,
    testing::Values(
        AliasRow{"two_lines", "/dev/pts/7\n/dev/pts/8\nignored\n", 1, "/dev/pts/7", "/dev/pts/8"},
        AliasRow{"crlf", "/dev/pts/7\r\n/dev/pts/8\r\n", 1, "/dev/pts/7", "/dev/pts/8"},
        AliasRow{"no_final_newline", "/dev/a\n/dev/b", 1, "/dev/a", "/dev/b"},
        AliasRow{"one_line", "/dev/a\n", 1, "/dev/a", "old-y"},
        AliasRow{"one_line_unterminated", "/dev/a", 1, "/dev/a", "old-y"},
        AliasRow{"empty_file", "", -1, "old-x", "old-y"},
        AliasRow{"missing_file", "<missing>", -1, "old-x", "old-y"},
        AliasRow{"empty_first_line", "\n/dev/b\n", 1, "", "/dev/b"},
        AliasRow{"empty_second_line", "/dev/a\n\n", 1, "/dev/a", ""},
        AliasRow{"first_of_19", k19 + "\n/dev/b\n", 1, k19, "/dev/b"},
        AliasRow{"first_of_19_crlf", k19 + "\r\n" + k19 + "\r\n", 1, k19, k19},
        AliasRow{"first_of_20", k20 + "\n/dev/b\n", -1, "old-x", "old-y"},
        AliasRow{"second_of_20", "/dev/a\n" + k20 + "\n", -1, "old-x", "old-y"},
        AliasRow{"huge_first_line", std::string(1 << 20, 'y') + "\n/dev/b\n", -1, "old-x", "old-y"},
        AliasRow{"long_third_line_ignored", "/dev/a\n/dev/b\n" + std::string(500, 'z'), 1, "/dev/a",
                 "/dev/b"}),
    [](const testing::TestParamInfo<AliasRow>& param) { return std::string(param.param.name); });

// The first two checks need a process in which nothing has set the paths yet.
TEST(IntReadGlobals, EmptyAtStartAndReplacedWhole) {
    EXPECT_EQ(DevX[0], '\0');
    EXPECT_EQ(DevY[0], '\0');
    WorkDir wd;
    wd.write_file("ports.ini", "/dev/a-long-path-1\n/dev/b-long-path-2\n");
    ASSERT_EQ(int_read(), 1);
    wd.write_file("ports.ini", "/dev/s\n/dev/t\n");
    ASSERT_EQ(int_read(), 1);
    // No tail of the longer previous path is left behind.
    EXPECT_EQ(std::string(DevX, sizeof DevX), std::string("/dev/s") + std::string(14, '\0'));
    // Compares the whole array, not just the string: 6 characters and 14 zero bytes make 20.
    EXPECT_EQ(std::string(DevY, sizeof DevY), std::string("/dev/t") + std::string(14, '\0'));
}

}  // namespace
