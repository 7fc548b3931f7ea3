/*
 * Keeps the latest failure of each thread as a text, an errno and a running count. fail() records
 * all three, ErrnoScope uses the count to choose the errno its caller sees, and FailureSnapshot
 * saves the record and puts it back.
 */
#include "last_error.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kovra {
namespace {

thread_local char t_text[512];
thread_local unsigned t_failures = 0;
thread_local int t_errno = 0;

}  // namespace

void fail(int error_number, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    std::vsnprintf(t_text, sizeof t_text, format, args);
    va_end(args);
    ++t_failures;
    t_errno = error_number;
    errno = error_number;
}

const char* last_error_text() noexcept { return t_text; }

ErrnoScope::ErrnoScope() noexcept : saved_errno_(errno), failures_at_entry_(t_failures) {}

// With 3 failures at entry and 4 now, the recorded errno wins; with 3 and 3, the errno from entry
// returns.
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

// The result is overwritten by the thread's next call.
const char* errno_text(int error_number) noexcept {
    // strerror's texts, lower-cased, read better inside a sentence.
    thread_local char text[128];
    const char* s = strerrordesc_np(error_number);
    if (s == nullptr) {
        std::snprintf(text, sizeof text, "error %d", error_number);
        return text;
    }
    std::snprintf(text, sizeof text, "%s", s);
    // "No such file" becomes "no such file", but a leading acronym such as "RFS" keeps its
    // capitals.
    if (text[0] != '\0' && !(text[1] != '\0' && std::isupper(static_cast<unsigned char>(text[1]))))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace kovra
