/* SPDX-License-Identifier: MIT */
// Parsing of byte_sender's input: the lines of the byte file and the two
// index arguments. Header-only, so that tests and fuzz targets can drive it
// without a program around it.
#pragma once

#include <optional>
#include <string_view>

namespace kovra::byte_line {

enum class Kind {
    blank,    // nothing but blanks: skipped
    byte,     // one value to send
    invalid,  // anything else: reported, nothing sent
};

struct Line {
    Kind kind = Kind::blank;
    unsigned char value = 0;  // meaningful for Kind::byte
};

constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r'; }

// A whole decimal number between `low` and `high`: blanks around it and a
// sign before the digits are allowed, nothing else. Arbitrarily many digits
// are accepted without overflow.
constexpr std::optional<long> whole_decimal(std::string_view text, long low, long high) noexcept {
    size_t i = 0;
    while (i < text.size() && is_blank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t digits_start = i;
    long magnitude = 0;
    bool beyond = false;  // magnitude left the range we care about
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (!beyond) {
            magnitude = magnitude * 10 + (text[i] - '0');
            if (magnitude > 1'000'000'000L) beyond = true;
        }
        ++i;
    }
    if (i == digits_start) return std::nullopt;
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i != text.size() || beyond) return std::nullopt;
    const long value = negative ? -magnitude : magnitude;
    if (value < low || value > high) return std::nullopt;
    return value;
}

// One line of the byte file, without its line feed. -128 to -1 stand for the
// bytes 0x80 to 0xFF as well as 128 to 255 do.
constexpr Line parse(std::string_view text) noexcept {
    bool only_blanks = true;
    for (char c : text)
        if (!is_blank(c)) only_blanks = false;
    if (only_blanks) return {Kind::blank, 0};
    const auto value = whole_decimal(text, -128, 255);
    if (!value) return {Kind::invalid, 0};
    return {Kind::byte, static_cast<unsigned char>(*value & 0xFF)};
}

}  // namespace kovra::byte_line
