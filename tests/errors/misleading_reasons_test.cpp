// SPDX-License-Identifier: MIT
// Reasons that once misled: each must now say what is wrong, on one line.
//   unclosed "[COMX" in KOVRA.ini   was: two line breaks inside the reason
//   KOVRA.ini a directory            was: "ends before the key [PORTA]"
//   a relative device path           was: no word of the directory searched
//   a path ending in a blank         was: "vp.tty : no such device"
// (The printer's silence is a row of link_failure_test.cpp: it waits 4-5 s.)
#include <sys/stat.h>

#include "call_failure.h"

namespace kovra::test {
namespace {

int read_settings(Scene&) {
    char port[10], speed[10];
    return read_config_file(port, speed);
}

const CallCase kMisleading[] = {
    {"UnclosedPortName", [](Scene& s) { s.write("KOVRA.ini", "[PORTA]\n[COMX\n\n[VELOCIDADE]\n[9600]\n"); },
     read_settings, -1, EINVAL,
     {"KOVRA.ini line 2: port name 'COMX\\n\\n[VELOCIDADE' has 17 characters, at most 9 fit "
      "(is its closing ']' missing?)"}},
    {"ControlCharacterInKey", [](Scene& s) { s.write("KOVRA.ini", "[POR\x01TA][COM1][VELOCIDADE][9600]"); },
     read_settings, -1, EINVAL, {"found [POR\\x01TA]"}},
    {"SettingsFileIsADirectory", [](Scene&) { ASSERT_EQ(::mkdir("KOVRA.ini", 0700), 0); },
     [](Scene&) { return KOVRA_ConfigurarInterface(nullptr); }, 0, EISDIR,
     {"KOVRA.ini in {dir} is a directory, not a file"}},
    {"AliasFileIsADirectory", [](Scene& s) {
         s.settings("COMX");
         ASSERT_EQ(::mkdir("ports.ini", 0700), 0);
     },
     [](Scene&) { return KOVRA_ConfigurarInterface(nullptr); }, 0, EISDIR,
     {"ports.ini in {dir} is a directory, not a file"}},
    {"RelativeDevicePath", nothing,
     [](Scene&) { return KOVRA_ConfigurarPorta("vp.tty", 9600, nullptr); }, 0, ENOENT,
     {"vp.tty (in {dir}): no such device"}},
    {"DevicePathWithTrailingBlank", nothing,
     [](Scene&) { return KOVRA_ConfigurarPorta("vp.tty ", 9600, nullptr); }, 0, ENOENT,
     {"'vp.tty ' (in {dir}): no such device"}},
    {"RelativeAliasPath", [](Scene& s) { s.comx("kvr"); },
     [](Scene&) { return KOVRA_AbrirUART(4, 0); }, -1, ENOENT,
     {"kvr (in {dir}): no such device"}},
    {"AbsolutePathWithBlank", nothing,
     [](Scene&) { return KOVRA_ConfigurarPorta("/nonexistent/my port", 9600, nullptr); }, 0, ENOENT,
     {"'/nonexistent/my port': no such device"}},
    {"DevicePathWithLineBreak", nothing,
     [](Scene&) { return KOVRA_ConfigurarPorta("/nonexistent/a\nb", 9600, nullptr); }, 0, ENOENT,
     {"'/nonexistent/a\\nb': no such device"}},
};
INSTANTIATE_TEST_SUITE_P(Misleading, CallFailure, testing::ValuesIn(kMisleading), case_name);

}  // namespace
}  // namespace kovra::test
