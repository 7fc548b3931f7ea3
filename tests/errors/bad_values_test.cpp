// SPDX-License-Identifier: MIT
// Malformed settings, unknown names and arguments out of range (EINVAL), and
// names too long for their buffers (ENAMETOOLONG).
#include <climits>
#include <string>

#include "call_failure.h"

namespace kovra::test {
namespace {

// Shared by the rows that fail while reading KOVRA.ini or ports.ini. This call reports failure as
// 0, while the calls that return a descriptor or a count use -1, so each row states its own value.
int set_up_from_settings(Scene&) { return KOVRA_ConfigurarInterface(nullptr); }

// Each row gives a name, a step that prepares the scene, the call, its expected return value and
// errno, and pieces of text the error message must contain. Apart from the fault under test, a row
// has to be valid up to the point of failure, or an earlier check would answer instead.
const CallCase kInvalid[] = {
    {"KeyInLowerCase", [](Scene& s) { s.write("KOVRA.ini", "[porta]\n[COMX]\n\n[VELOCIDADE]\n[9600]\n"); },
     set_up_from_settings, 0, EINVAL, {"KOVRA.ini line 1", "[PORTA]", "[porta]"}},
    {"SettingsEndEarly", [](Scene& s) { s.write("KOVRA.ini", "[PORTA]\n[COMX]\n"); },
     [](Scene&) {
         // Ten bytes hold a name of nine characters and its terminator, which is why a port name
         // of 12 characters, as in the next row, cannot fit.
         char port[10], speed[10];
         return read_config_file(port, speed);
     },
     -1, EINVAL, {"KOVRA.ini", "[VELOCIDADE]"}},
    {"PortNameTooLongForItsBuffer", [](Scene& s) { s.settings("COMXXXXXXXXX"); },
     set_up_from_settings, 0, EINVAL, {"KOVRA.ini line 2", "'COMXXXXXXXXX'", "12 characters"}},
    {"UnknownPortName", [](Scene& s) { s.settings("COMZ"); },
     set_up_from_settings, 0, EINVAL, {"'COMZ'"}},
    {"UnknownSpeedName",
     [](Scene& s) {
         // The alias must lead to a working pty and the port name must be valid, so that only the
         // speed name is left to fail.
         s.comx(s.pty.slave_path());
         s.settings("COMX", "4800");
     },
     set_up_from_settings, 0, EINVAL, {"'4800'"}},
    {"PortIndexOutOfRange", nothing, [](Scene&) { return KOVRA_AbrirUART(9, 0); },
     -1, EINVAL, {"port index 9"}},
    {"SpeedIndexOutOfRange", [](Scene& s) { s.comx(s.pty.slave_path()); },
     [](Scene&) { return KOVRA_AbrirUART(4, 5); }, -1, EINVAL, {"speed index 5"}},
    {"PortIndexOfSettingsWriter", nothing, [](Scene&) { return write_config(9, 0); },
     0, EINVAL, {"port index 9"}},
    {"UnsupportedBaud", nothing,
     [](Scene& s) { return KOVRA_ConfigurarPorta(s.device(), 1234, nullptr); },
     0, EINVAL, {"baud rate 1234"}},
    {"EmptyAliasFile", [](Scene& s) { s.write("ports.ini", ""); },
     [](Scene&) { return static_cast<int>(int_read()); }, -1, EINVAL, {"ports.ini", "empty"}},
    {"ReplyBufferCapacity", nothing,
     [](Scene&) {
         // The buffer is real, so the refusal can only be due to the capacity of 0. The row after
         // it turns this round, with a null buffer and a valid capacity.
         unsigned char reply[8];
         return KOVRA_ObterRetorno(reply, 0, 0);
     },
     0, EINVAL, {"capacity 0"}},
    {"NullReplyBuffer", nothing, [](Scene&) { return KOVRA_ObterRetorno(nullptr, 8, 0); },
     0, EINVAL, {"null reply buffer"}},
    {"NullText", nothing, [](Scene&) { return KOVRA_EnviarComando(nullptr); },
     0, EINVAL, {"null text"}},
};
// Both tables run through the same CallFailure test; the instantiation prefix keeps their case
// names apart.
INSTANTIATE_TEST_SUITE_P(InvalidArgument, CallFailure, testing::ValuesIn(kInvalid), case_name);

// Exactly 24 characters, the number quoted in the messages below, and five more than the 19 that
// fit. Changing this text means changing those messages too.
const std::string k24Characters = "/dev/kovra-serial-port-0";

const CallCase kTooLong[] = {
    {"AliasLine1", [](Scene& s) { s.write("ports.ini", k24Characters + "\n"); },
     [](Scene&) { return static_cast<int>(int_read()); },
     -1, ENAMETOOLONG, {"ports.ini line 1: 24 characters, at most 19 fit"}},
    {"AliasLine2OnDirectOpen",
     [](Scene& s) { s.write("ports.ini", s.pty.slave_path() + "\n" + k24Characters + "\n"); },
     [](Scene&) { return KOVRA_AbrirUART(5, 0); },
     -1, ENAMETOOLONG, {"ports.ini line 2: 24 characters, at most 19 fit"}},
    {"AliasLineOnSetUp", [](Scene& s) { s.comx(k24Characters); },
     set_up_from_settings, 0, ENAMETOOLONG, {"ports.ini line 1: 24 characters, at most 19 fit"}},
    {"DevicePath", nothing,
     [](Scene&) {
         // The slash and PATH_MAX letters make PATH_MAX + 1 characters, 4097 where PATH_MAX is
         // 4096, and the message must quote that length.
         const std::string path = "/" + std::string(PATH_MAX, 'p');
         return KOVRA_ConfigurarPorta(path.c_str(), 9600, nullptr);
     },
     0, ENAMETOOLONG, {std::to_string(PATH_MAX + 1) + " characters"}},
};
INSTANTIATE_TEST_SUITE_P(NameTooLong, CallFailure, testing::ValuesIn(kTooLong), case_name);

}  // namespace
}  // namespace kovra::test
