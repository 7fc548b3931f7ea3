// SPDX-License-Identifier: MIT
// byte_sender's line parser beside a reference built on strtol with the
// accepted shape checked by hand: blanks, an optional sign, digits, blanks.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "byte_line.h"

namespace {

using namespace kovra::byte_line;

void check(bool ok) {
    if (!ok) std::abort();
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

std::optional<long> reference_decimal(std::string_view text, long low, long high) {
    size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    size_t i = begin;
    if (i < end && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == end) return std::nullopt;
    for (size_t j = i; j < end; ++j)
        if (!digit(text[j])) return std::nullopt;
    const std::string number(text.substr(begin, end - begin));
    errno = 0;
    char* stop = nullptr;
    const long value = std::strtol(number.c_str(), &stop, 10);
    check(stop == number.c_str() + number.size());
    if (errno == ERANGE || value < low || value > high) return std::nullopt;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first eight bytes, when there are that many, choose a range for
    // whole_decimal within +-1e9 (the parser's own working range).
    long low = -128, high = 255;
    if (size >= 8) {
        int32_t a, b;
        std::memcpy(&a, data, 4);
        std::memcpy(&b, data + 4, 4);
        low = a % 1'000'000'001L;
        high = b % 1'000'000'001L;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    check(whole_decimal(text, low, high) == reference_decimal(text, low, high));

    const Line line = parse(text);
    bool all_blank = true;
    for (char c : text) all_blank = all_blank && blank(c);
    if (all_blank) {
        check(line.kind == Kind::blank);
        return 0;
    }
    const auto value = reference_decimal(text, -128, 255);
    if (!value) {
        check(line.kind == Kind::invalid);
    } else {
        check(line.kind == Kind::byte);
        check(line.value == static_cast<unsigned char>(*value & 0xFF));
    }
    return 0;
}
