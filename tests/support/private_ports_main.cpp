// SPDX-License-Identifier: MIT
// gtest main for binaries registered with PRIVATE_PORTS: the mount namespace
// must be made while the process still has a single thread.
#include <gtest/gtest.h>

#include <string>

#include "private_ports.h"

int main(int argc, char** argv) {
    std::string why_not;
    // The outcome is remembered; tests that need it skip with the reason.
    (void)kovra::test::enter_private_ports(&why_not);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
