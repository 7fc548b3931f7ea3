/* SPDX-License-Identifier: MIT */
// The reason for the calling thread's last failed library call, and errno.
#pragma once

#include <cerrno>

namespace kovra {

// Records why the current call failed (one line of English, printf format)
// and sets errno to `error_number`. Never allocates; never throws.
void fail(int error_number, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));

// The same, returning `result`, for one-line failure paths.
template <class T>
T fail_with(T result, int error_number, const char* text) noexcept {
    fail(error_number, "%s", text);
    return result;
}

// The recorded reason; empty before any failure.
const char* last_error_text() noexcept;
// The errno recorded with it; 0 before any failure.
int last_error_number() noexcept;

// Held by every exported function: on success errno is left as the caller
// had it, whatever the system calls inside changed; after fail() it stays.
class ErrnoScope {
public:
    ErrnoScope() noexcept;
    ~ErrnoScope();
    ErrnoScope(const ErrnoScope&) = delete;
    ErrnoScope& operator=(const ErrnoScope&) = delete;

private:
    int saved_errno_;
    unsigned failures_at_entry_;
};

// For calls that try several things and fail on some on their way to
// success (detection skips ports it cannot open): restore() puts the
// thread's failure record back as it was when the snapshot was taken.
class FailureSnapshot {
public:
    FailureSnapshot() noexcept;
    void restore() const noexcept;

private:
    char text_[512];
    int errno_;
    unsigned failures_;
};

// Text of an errno value for messages ("permission denied").
const char* errno_text(int error_number) noexcept;

}  // namespace kovra
