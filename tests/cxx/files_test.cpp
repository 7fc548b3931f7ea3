// SPDX-License-Identifier: MIT
// The file-driven half of kovra.hpp: write_config, detect and the Interface
// made from KOVRA.ini. Runs in the private /dev (the fixed ports are absent),
// with the emulated printer as COMX.
#include <gtest/gtest.h>

#include <kovra.hpp>

#include <string>

#include "fixture.h"
#include "private_ports.h"
#include "work_dir.h"

namespace kovra::test {
namespace {

using namespace std::chrono_literals;

constexpr int kComX = 4;
constexpr int kSpeed19200 = 1;

TEST(CxxFiles, WriteConfigThenAnInterfaceFromTheFiles) {
    KOVRA_REQUIRE_PRIVATE_PORTS();
    WorkDir dir;
    PrinterProcess printer({"--reply", "echo"});
    dir.write_ports_ini(printer.path());
    kovra::write_config(kComX, kSpeed19200);
    std::string written;
    ASSERT_TRUE(dir.read_file("KOVRA.ini", written));
    EXPECT_EQ(written, settings_text("COMX", "19200"));

    kovra::Interface link;
    link.send("FROM FILES");
    EXPECT_EQ(link.fetch(5s), bytes_of("FROM FILES"));
}

TEST(CxxFiles, DetectRecordsThePrinter) {
    KOVRA_REQUIRE_PRIVATE_PORTS();
    WorkDir dir;
    PrinterProcess printer({"--reply", "none"});
    dir.write_ports_ini(printer.path());
    kovra::detect();
    std::string written;
    ASSERT_TRUE(dir.read_file("KOVRA.ini", written));
    EXPECT_EQ(written, settings_text("COMX", "9600"));
}

TEST(CxxFiles, FailuresThrowWithTheirCause) {
    KOVRA_REQUIRE_PRIVATE_PORTS();
    WorkDir dir;  // holds neither file
    const auto code_of = [](auto&& call) -> std::error_code {
        try {
            call();
        } catch (const kovra::Error& e) {
            EXPECT_STRNE(e.what(), "");
            return e.code();
        }
        ADD_FAILURE() << "no kovra::Error";
        return {};
    };
    EXPECT_EQ(code_of([] { kovra::Interface link; }), std::errc::no_such_file_or_directory);
    EXPECT_EQ(code_of([] { kovra::write_config(6, 0); }), std::errc::invalid_argument);
    EXPECT_EQ(code_of([] { kovra::write_config(kComX, 5); }), std::errc::invalid_argument);
    // No port opens: no printer can answer.
    EXPECT_TRUE(code_of([] { kovra::detect(); }));
    std::string ignored;
    EXPECT_FALSE(dir.read_file("KOVRA.ini", ignored));
}

}  // namespace
}  // namespace kovra::test
