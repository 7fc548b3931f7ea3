/* SPDX-License-Identifier: MIT */
// Table rows for calls that fail at once in this process: a scene is
// prepared, one call is made, and its result, errno and reason are checked.
// The rows are grouped by errno, one instantiation each.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "outcome.h"
#include "scene.h"

namespace kovra::test {

struct CallCase {
    const char* name;
    std::function<void(Scene&)> prepare;
    std::function<int(Scene&)> call;
    int result;                         // the failure result: 0 or -1
    int error;                          // errno
    std::vector<std::string> mentions;  // in the reason, with {dir} and {pty}
    bool fixed_ports = false;           // may reach /dev/ttyS0-3
};

inline void PrintTo(const CallCase& row, std::ostream* out) { *out << row.name; }

inline std::string case_name(const testing::TestParamInfo<CallCase>& info) {
    return info.param.name;
}

inline void nothing(Scene&) {}

class CallFailure : public testing::TestWithParam<CallCase> {
protected:
    void SetUp() override;
    void TearDown() override { KOVRA_DestruirInterface(); }
    Scene scene;
};

}  // namespace kovra::test
