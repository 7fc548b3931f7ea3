// SPDX-License-Identifier: MIT
// kovra::Error: the errno of each failure as its code, the reason as what().
#include <gtest/gtest.h>

#include <kovra.hpp>

#include <functional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "fixture.h"

namespace kovra::test {
namespace {

using namespace std::chrono_literals;

// Provokes one failure per row through kovra::Interface and checks the exception it raises. The
// test starts an emulated printer with the row's options, hands its device path to the row's
// action, and compares the caught error's code and text with the expected cause. A separate test
// checks that a refused second link does not harm the one already open.
struct FailureCase {
    const char* name;
    std::vector<std::string> printer;
    // Must end in a kovra::Error; rows that fail on a fixed path ignore the device.
    std::function<void(const std::string& device)> fail;
    std::errc code;
    bool reason_from_library;  // else the header's own
};

// Named, not dumped as bytes, in test listings.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CxxFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(CxxFailures, ThrowErrorWithTheCauseAndTheReason) {
    const FailureCase& c = GetParam();
    // Must outlive the action, since the links opened there talk to this process.
    PrinterProcess printer(c.printer);
    try {
        c.fail(printer.path());
        // Reached only if the action returned normally. An exception of another type passes the
        // handler by and is reported by the test framework.
        FAIL() << "no kovra::Error";
    } catch (const kovra::Error& e) {
        EXPECT_EQ(e.code(), c.code) << e.what();
        // Comparing with std::errc also accepts an equivalent code of another category, so the
        // category is checked by address.
        EXPECT_EQ(&e.code().category(), &std::generic_category());
        const std::string what = e.what();
        if (c.reason_from_library) {
            const std::string reason = KOVRA_UltimoErro();
            // An empty reason would make the prefix check below succeed for no cause.
            EXPECT_FALSE(reason.empty());
            // Searching backwards from position 0 can match only at the start, so the text must
            // begin with the library's reason.
            EXPECT_EQ(what.rfind(reason, 0), 0u) << what;
        }
        EXPECT_NE(what.find(std::make_error_code(c.code).message()), std::string::npos) << what;
    }
}

// For rows in which no reply matters: the printer is told to send none.
const std::vector<std::string> kAcks{"--reply", "none"};

INSTANTIATE_TEST_SUITE_P(
    Cases, CxxFailures,
    testing::Values(
        FailureCase{"missing_device", kAcks,
                    [](const std::string&) { kovra::Interface("/nonexistent/kovra-tty", 9600); },
                    std::errc::no_such_file_or_directory, true},
        FailureCase{"not_a_terminal", kAcks, [](const std::string&) { kovra::Interface("/dev/null", 9600); },
                    std::errc::inappropriate_io_control_operation, true},
        FailureCase{"unsupported_speed", kAcks,
                    [](const std::string& device) { kovra::Interface(device, 4800); },
                    std::errc::invalid_argument, true},
        FailureCase{"second_link_on_one_port", kAcks,
                    [](const std::string& device) {
                        // Still alive while the second is constructed, which makes the port busy;
                        // it is closed as the exception leaves the lambda.
                        kovra::Interface first(device, 9600);
                        kovra::Interface second(device, 9600);
                    },
                    std::errc::device_or_resource_busy, true},
        FailureCase{"printer_refuses", {"--answer", "nak"},
                    [](const std::string& device) { kovra::Interface(device, 9600).send("X"); },
                    std::errc::protocol_error, true},
        FailureCase{"printer_silent", {"--answer", "silent"},
                    [](const std::string& device) { kovra::Interface(device, 9600).send("X"); },
                    std::errc::timed_out, true},
        FailureCase{"payload_too_long", kAcks,
                    [](const std::string& device) {
                        // A payload as long as the whole link buffer is already too long to send.
                        kovra::Interface(device, 9600).send(std::string(LINK_BUFFER_SIZE, 'A'));
                    },
                    std::errc::message_size, true},
        FailureCase{"send_when_closed", kAcks,
                    [](const std::string& device) {
                        kovra::Interface link(device, 9600);
                        link.close();
                        link.send("X");
                    },
                    std::errc::bad_file_descriptor, true},
        FailureCase{"fetch_when_moved_from", kAcks,
                    [](const std::string& device) {
                        // After the move the open instance belongs to taker, so the fetch fails
                        // for want of a link and not because the port is gone.
                        kovra::Interface link(device, 9600);
                        kovra::Interface taker(std::move(link));
                        (void)link.fetch(0ms);  // NOLINT(bugprone-use-after-move): the point
                    },
                    std::errc::bad_file_descriptor, true}),
    [](const auto& row) { return std::string(row.param.name); });

// The failed constructor must release only what it took itself: closing or resetting the shared
// port would break the echo that follows.
TEST(CxxFailures, ASecondInterfaceOnThePortLeavesTheFirstWorking) {
    PrinterProcess printer({"--reply", "echo"});
    kovra::Interface first(printer.path(), 9600);
    EXPECT_THROW(kovra::Interface(printer.path(), 9600), kovra::Error);
    first.send("STILL");
    EXPECT_EQ(first.fetch(5s), bytes_of("STILL"));
}

}  // namespace
}  // namespace kovra::test
