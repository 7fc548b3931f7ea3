// SPDX-License-Identifier: MIT
// A file or device that is not there (ENOENT), and a device path that names
// something other than a terminal (ENOTTY).
#include "call_failure.h"

namespace kovra::test {
namespace {

// Checks opens and file reads that fail because of what a path leads to: ENOENT when nothing is
// there, ENOTTY when it is no terminal. The same fault is reached by several routes, namely a path
// passed in, an alias from ports.ini and the settings in KOVRA.ini, and the reason has to name the
// file or path at fault. The CallFailure fixture prepares the scene, makes the one call and
// compares. The set-up calls fail with 0, the direct opens and file reads with -1.
const CallCase kMissing[] = {
    {"SettingsFileOnSetUp", nothing,
     [](Scene&) { return KOVRA_ConfigurarInterface(nullptr); },
     0, ENOENT, {"KOVRA.ini", "not found in {dir}"}},
    {"SettingsFileRead", nothing,
     [](Scene&) {
         // Room for nine characters and the terminator in each.
         char port[10], speed[10];
         return read_config_file(port, speed);
     },
     -1, ENOENT, {"KOVRA.ini", "not found in {dir}"}},
    {"AliasFileOnSetUp", [](Scene& s) { s.settings("COMX"); },
     [](Scene&) { return KOVRA_ConfigurarInterface(nullptr); },
     0, ENOENT, {"ports.ini", "not found in {dir}"}},
    {"AliasFileOnDirectOpen", nothing,
     [](Scene&) { return KOVRA_AbrirUART(4, 0); },
     -1, ENOENT, {"ports.ini", "not found in {dir}"}},
    {"AliasFileRead", nothing, [](Scene&) { return static_cast<int>(int_read()); },
     -1, ENOENT, {"ports.ini", "not found in {dir}"}},
    {"AliasLineMissing", [](Scene& s) { s.write("ports.ini", s.pty.slave_path() + "\n"); },
     [](Scene&) { return KOVRA_AbrirUART(5, 0); },
     -1, ENOENT, {"ports.ini", "COMY", "line 2"}},
    {"DeviceByPath", nothing,
     [](Scene&) { return KOVRA_ConfigurarPorta("/nonexistent/kovra-port", 9600, nullptr); },
     0, ENOENT, {"/nonexistent/kovra-port: no such device"}},
    {"DeviceByAlias", [](Scene& s) { s.comx("/nonexistent/kvr"); },
     [](Scene&) { return KOVRA_AbrirUART(4, 0); },
     -1, ENOENT, {"/nonexistent/kvr: no such device"}},
    {"DeviceOfSettings", [](Scene& s) { s.comx("/nonexistent/kvr"); },
     [](Scene&) { return KOVRA_ConfigurarInterface(nullptr); },
     0, ENOENT, {"/nonexistent/kvr: no such device"}},
    {"NoDevicePathGiven", nothing,
     [](Scene&) { return KOVRA_ConfigurarPorta("", 9600, nullptr); },
     0, ENOENT, {"no device path given"}},
    {"NullDevicePath", nothing,
     [](Scene&) { return KOVRA_ConfigurarPorta(nullptr, 9600, nullptr); },
     0, ENOENT, {"no device path given"}},
    // The private /dev has no serial ports at all.
    {"FixedPortAbsent", nothing, [](Scene&) { return KOVRA_AbrirUART(0, 0); },
     -1, ENOENT, {"/dev/ttyS0: no such device"}, true},
};
// The row names become part of the test names, so within a table they must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(NoSuchFileOrDevice, CallFailure, testing::ValuesIn(kMissing), case_name);

// These paths do exist, so the lookup succeeds and the terminal check is what fails. /dev/null
// shows that being a character device is not enough.
const CallCase kNotTerminals[] = {
    {"RegularFileByPath", [](Scene& s) { s.write("plain.txt", "not a port\n"); },
     [](Scene& s) { return KOVRA_ConfigurarPorta((s.dir_path + "/plain.txt").c_str(), 9600, nullptr); },
     0, ENOTTY, {"{dir}/plain.txt: not a terminal"}},
    {"DevNullByPath", nothing,
     [](Scene&) { return KOVRA_ConfigurarPorta("/dev/null", 9600, nullptr); },
     0, ENOTTY, {"/dev/null: not a terminal"}},
    {"RegularFileByAlias",
     [](Scene& s) {
         // The alias is relative, so the file must be in the scene's directory, and the reason
         // adds that directory. The absolute paths in this table are reported without it.
         s.write("plain.txt", "not a port\n");
         s.comx("plain.txt");
     },
     [](Scene&) { return KOVRA_AbrirUART(4, 0); },
     -1, ENOTTY, {"plain.txt (in {dir}): not a terminal"}},
    {"DevNullOfSettings", [](Scene& s) { s.comx("/dev/null"); },
     [](Scene&) { return KOVRA_ConfigurarInterface(nullptr); },
     0, ENOTTY, {"/dev/null: not a terminal"}},
};
INSTANTIATE_TEST_SUITE_P(NotATerminal, CallFailure, testing::ValuesIn(kNotTerminals), case_name);

}  // namespace
}  // namespace kovra::test
