/* SPDX-License-Identifier: MIT */
// What a failed library call leaves behind (its result, errno and the
// calling thread's reason) and the checks on it.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kovra.h"

namespace kovra::test {

struct Outcome {
    int result = 0;
    int error = 0;
    std::string reason;
};

// Runs `call` and takes errno and the reason right after it, before anything
// else can change them.
template <class Call>
Outcome outcome_of(Call&& call) {
    errno = 0;
    const int result = call();
    const int error = errno;
    return {result, error, KOVRA_UltimoErro()};
}

// "ENOENT" rather than 2 in assertion messages.
inline std::string errno_name(int error) {
    const char* name = strerrorname_np(error);
    return name != nullptr ? name : std::to_string(error);
}

// The call failed with `result` and `error`, and its one-line reason
// contains every one of `mentions`.
inline void expect_failure(const Outcome& got, int result, int error,
                           const std::vector<std::string>& mentions) {
    EXPECT_EQ(got.result, result) << got.reason;
    EXPECT_EQ(errno_name(got.error), errno_name(error)) << got.reason;
    EXPECT_EQ(got.reason.find('\n'), std::string::npos) << got.reason;
    for (const auto& part : mentions)
        EXPECT_NE(got.reason.find(part), std::string::npos)
            << "reason: " << got.reason << "\nlacks:  " << part;
}

}  // namespace kovra::test
