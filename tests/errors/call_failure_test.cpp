// SPDX-License-Identifier: MIT
#include "call_failure.h"

#include <cstring>

#include "private_ports.h"

namespace kovra::test {

void CallFailure::SetUp() {
    if (GetParam().fixed_ports) KOVRA_REQUIRE_PRIVATE_PORTS();
    // Aliases once read stay for the process; every row reads its own.
    std::memset(DevX, 0, sizeof DevX);
    std::memset(DevY, 0, sizeof DevY);
}

TEST_P(CallFailure, ResultErrnoAndReason) {
    const CallCase& row = GetParam();
    row.prepare(scene);
    if (HasFatalFailure()) return;
    const Outcome got = outcome_of([&] { return row.call(scene); });
    std::vector<std::string> mentions;
    for (const auto& part : row.mentions) mentions.push_back(scene.expand(part));
    expect_failure(got, row.result, row.error, mentions);
}

}  // namespace kovra::test
