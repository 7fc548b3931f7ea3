// SPDX-License-Identifier: MIT
#include "base/last_error.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kovra {
namespace {

thread_local char t_text[512];
thread_local unsigned t_failures = 0;
thread_local int t_errno = 0;

// A reason is one line whatever it quotes: control characters from a file
// or a path are shown escaped ("\n", "\x01").
void copy_escaped(const char* from, char (&to)[sizeof t_text]) noexcept {
    size_t at = 0;
    for (const char* p = from; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        char escaped[5];
        if (c >= 0x20 && c != 0x7f) {
            escaped[0] = static_cast<char>(c);
            escaped[1] = '\0';
        } else if (c == '\n' || c == '\r' || c == '\t') {
            escaped[0] = '\\';
            escaped[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
            escaped[2] = '\0';
        } else {
            // Four characters and the NUL, as for \x7f, fill escaped exactly.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        }
        const size_t n = std::strlen(escaped);
        // An escape that does not fit whole ends the copy, so the text is never cut inside one and
        // a byte stays free for the NUL.
        if (at + n >= sizeof to) break;
        std::memcpy(to + at, escaped, n);
        at += n;
    }
    to[at] = '\0';
}

}  // namespace

void fail(int error_number, const char* format, ...) noexcept {
    // Formatted into a local buffer first, so an argument may point into t_text, as the result of
    // last_error_text() does.
    char text[sizeof t_text];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    copy_escaped(text, t_text);
    ++t_failures;
    t_errno = error_number;
    errno = error_number;
}

const char* last_error_text() noexcept { return t_text; }

int last_error_number() noexcept { return t_errno; }

ErrnoScope::ErrnoScope() noexcept : saved_errno_(errno), failures_at_entry_(t_failures) {}

ErrnoScope::~ErrnoScope() {
    // Clean-up after a failure (close, unlink) must not change its errno.
    errno = t_failures == failures_at_entry_ ? saved_errno_ : t_errno;
}

FailureSnapshot::FailureSnapshot() noexcept : errno_(t_errno), failures_(t_failures) {
    static_assert(sizeof text_ == sizeof t_text);
    std::memcpy(text_, t_text, sizeof text_);
}

void FailureSnapshot::restore() const noexcept {
    std::memcpy(t_text, text_, sizeof t_text);
    t_errno = errno_;
    t_failures = failures_;
}

const char* errno_text(int error_number) noexcept {
    // strerror's texts, lower-cased, read better inside a sentence.
    thread_local char text[128];
    const char* s = strerrordesc_np(error_number);
    if (s == nullptr) {
        std::snprintf(text, sizeof text, "error %d", error_number);
        return text;
    }
    std::snprintf(text, sizeof text, "%s", s);
    // The first letter keeps its case when a capital follows: "Permission denied" becomes
    // "permission denied", "RFS specific error" stays.
    if (text[0] != '\0' && !(text[1] != '\0' && std::isupper(static_cast<unsigned char>(text[1]))))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace kovra
