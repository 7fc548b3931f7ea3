#include "trace.h"

#include <cstdio>
#include <utility>

namespace kovra::vp {

std::string hex_bytes(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 3);
    for (unsigned char b : bytes) {
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 0x0F];
    }
    return s;
}

Trace::Trace(std::function<void(const std::string&)> sink)
    : sink_(std::move(sink)), start_(std::chrono::steady_clock::now()) {}

std::string Trace::stamp() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    return buf;
}

void Trace::transfer(std::string_view direction, const Bytes& bytes, std::string_view note) const {
    if (!sink_) return;
    std::string line = stamp();
    line += ' ';
    line += direction;
    line += ' ';
    line += hex_bytes(bytes);
    if (!note.empty()) {
        line += "  ";
        line += note;
    }
    sink_(line);
}

void Trace::note(std::string_view text) const {
    if (!sink_) return;
    sink_(stamp() + " -- " + std::string(text));
}

}  // namespace kovra::vp
