// instance_cycler and port_detector as processes.
#include <string>

#include <gtest/gtest.h>

#include "private_ports.h"
#include "program_fixture.h"
#include "pty.h"

namespace {

using kovra::test::kComX9600;
using kovra::test::ProgramTest;
using kovra::test::Pty;
using kovra::vp::EventKind;

std::string cycler_text(int created) {
    return "Criando instancia da interface retornou: " + std::to_string(created) +
           "\nDestruindo Interface:\nInterface destruida\n";
}

std::string detector_text(int found) {
    return "Detectando interface - isto pode levar alguns segundos...\n"
           "Retorno do Detectar Interface: " +
           std::to_string(found) +
           "\nEm caso de sucesso, será criado ou atualizado o arquivo KOVRA.ini\n";
}

TEST_F(ProgramTest, CyclerOpensAndEndsTheInstance) {
    Pty line;
    use_comx(line.slave_path());
    const auto r = run("instance_cycler", {"ignored"});
    EXPECT_EQ(r.out, cycler_text(1));
    EXPECT_EQ(r.status, 0);
}

TEST_F(ProgramTest, CyclerWithoutSettingsFile) {
    const auto r = run("instance_cycler");
    EXPECT_EQ(r.out, cycler_text(0));
    EXPECT_EQ(r.status, 0);
}

TEST_F(ProgramTest, CyclerWithSettingsButNoPortsFile) {
    wd_.write_file("KOVRA.ini", kComX9600);
    const auto r = run("instance_cycler");
    EXPECT_EQ(r.out, cycler_text(0));
    EXPECT_EQ(r.status, 0);
}

// port_detector scans the fixed ports: only inside the private /dev.

TEST_F(ProgramTest, DetectorFindsThePrinter) {
    KOVRA_REQUIRE_PRIVATE_PORTS();
    auto& printer = start_printer({});
    ASSERT_TRUE(kovra::test::bind_fixed_port(2, printer.slave_path()));
    const auto r = run("port_detector");
    kovra::test::unbind_fixed_port(2);
    EXPECT_EQ(r.out, detector_text(1));
    EXPECT_EQ(r.status, 0);
    std::string settings;
    ASSERT_TRUE(wd_.read_file("KOVRA.ini", settings));
    EXPECT_EQ(settings, "[PORTA]\n[COM3]\n\n[VELOCIDADE]\n[9600]\n");
    EXPECT_EQ(printer.count(EventKind::frame_received), 1u);
}

TEST_F(ProgramTest, DetectorWithoutPrinter) {
    KOVRA_REQUIRE_PRIVATE_PORTS();
    const auto r = run("port_detector");
    EXPECT_EQ(r.out, detector_text(0));
    EXPECT_EQ(r.status, 0);
    std::string settings;
    EXPECT_FALSE(wd_.read_file("KOVRA.ini", settings));
}

}  // namespace
