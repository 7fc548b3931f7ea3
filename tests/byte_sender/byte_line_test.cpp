// SPDX-License-Identifier: MIT
// The parser behind byte_sender's byte lines and index arguments.
#include "byte_line.h"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

using kovra::byte_line::Kind;
using kovra::byte_line::parse;
using kovra::byte_line::whole_decimal;

// One input line and the verdict expected for it. The text is a std::string, not a C string, so
// that a row can hold a NUL byte.
struct LineRow {
    std::string text;
    Kind kind;
    int value;  // for Kind::byte
};

void PrintTo(const LineRow& row, std::ostream* os) {
    // Only texts over 20 characters are cut, to their first 8 and dots, which keeps the rows of
    // 300 blanks or 40 digits readable in the test listing.
    const std::string shown = row.text.size() > 20 ? row.text.substr(0, 8) + "..." : row.text;
    *os << '"';
    for (char c : shown) {
        if (c == '\t') *os << "\\t";
        else if (c == '\r') *os << "\\r";
        else if (c == '\v') *os << "\\v";
        else if (c == '\0') *os << "\\0";
        else *os << c;
    }
    *os << '"';
}

class ByteLine : public testing::TestWithParam<LineRow> {};

TEST_P(ByteLine, Table) {
    const LineRow& row = GetParam();
    const auto line = parse(row.text);
    EXPECT_EQ(line.kind, row.kind) << '"' << row.text << '"';
    // The parser's value is compared only for a valid byte; the 0 in blank and invalid rows is
    // filler.
    if (row.kind == Kind::byte) {
        EXPECT_EQ(line.value, row.value) << '"' << row.text << '"';
    }
}

// Accepted numbers run from -128 to 255, and negative ones become their two's complement byte: -1
// gives 0xFF and -128 gives 0x80. Blanks, tabs and carriage returns around the number are skipped,
// but a vertical tab makes the line invalid. The row with the NUL passes its length, 2, because
// the string would otherwise end after the 6.
INSTANTIATE_TEST_SUITE_P(
    Table, ByteLine,
    testing::Values(LineRow{"65", Kind::byte, 0x41}, LineRow{"0", Kind::byte, 0},
                    LineRow{"-1", Kind::byte, 0xFF}, LineRow{"255", Kind::byte, 0xFF},
                    LineRow{"-128", Kind::byte, 0x80}, LineRow{"200", Kind::byte, 0xC8},
                    LineRow{"+7", Kind::byte, 7}, LineRow{" \t-0 \r", Kind::byte, 0},
                    LineRow{"  12\r", Kind::byte, 12},
                    LineRow{std::string(300, ' ') + "66", Kind::byte, 66},
                    LineRow{std::string(40, '0') + "65", Kind::byte, 65},
                    LineRow{"", Kind::blank, 0}, LineRow{" \t\r ", Kind::blank, 0},
                    LineRow{"256", Kind::invalid, 0}, LineRow{"-129", Kind::invalid, 0},
                    LineRow{"300", Kind::invalid, 0}, LineRow{"abc", Kind::invalid, 0},
                    LineRow{"12abc", Kind::invalid, 0}, LineRow{"1 2", Kind::invalid, 0},
                    LineRow{"--1", Kind::invalid, 0}, LineRow{"+", Kind::invalid, 0},
                    LineRow{"- 1", Kind::invalid, 0}, LineRow{"0x10", Kind::invalid, 0},
                    LineRow{"\v5", Kind::invalid, 0}, LineRow{std::string("6\0", 2), Kind::invalid, 0},
                    LineRow{std::string(40, '9'), Kind::invalid, 0}));

TEST(WholeDecimal, IndexArguments) {
    EXPECT_EQ(whole_decimal("5", 0, 5), 5);
    EXPECT_EQ(whole_decimal("0", 0, 5), 0);
    EXPECT_EQ(whole_decimal("-0", 0, 5), 0);
    EXPECT_EQ(whole_decimal("6", 0, 5), std::nullopt);
    // Cut to 8 bits, 256 and -256 would both become 0, and so would 4294967296 cut to 32 bits.
    // Each would then pass as a valid index, so the range has to be checked on the full number.
    EXPECT_EQ(whole_decimal("256", 0, 5), std::nullopt);
    EXPECT_EQ(whole_decimal("-256", 0, 5), std::nullopt);
    EXPECT_EQ(whole_decimal("4294967296", 0, 5), std::nullopt);
    EXPECT_EQ(whole_decimal("abc", 0, 5), std::nullopt);
    EXPECT_EQ(whole_decimal("", 0, 5), std::nullopt);
    EXPECT_EQ(whole_decimal("2x", 0, 5), std::nullopt);
}

}  // namespace
