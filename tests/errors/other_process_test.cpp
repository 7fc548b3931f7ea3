// SPDX-License-Identifier: MIT
// No permission on a file or device (EACCES), from a process without root's
// privileges; a port held by another process (EBUSY).
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "other_process.h"
#include "scene.h"

namespace kovra::test {
namespace {

// Makes library calls that have to fail with EACCES or EBUSY, one table row per case. For EACCES,
// a row's `prepare` closes a file or device in the scene, the test then closes the directory to
// writing, and `call` runs through `outcome_unprivileged`. For EBUSY, a `PortHolder` takes the
// port first and the test makes the call itself. Both paths end in `expect_failure`, which
// compares result, errno and reason with the row.
struct ProcessCase {
    const char* name;
    std::function<void(Scene&)> prepare;
    std::function<int(Scene&)> call;
    int result;
    std::vector<std::string> mentions;
};

void PrintTo(const ProcessCase& row, std::ostream* out) { *out << row.name; }
std::string case_name(const testing::TestParamInfo<ProcessCase>& info) { return info.param.name; }

// A failed assertion here returns from this helper only, so callers must check for it themselves.
// Bare names such as "ports.ini" resolve against the current directory.
void set_mode(const std::string& path, mode_t mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

int set_up_from_settings(Scene&) { return KOVRA_ConfigurarInterface(nullptr); }

// ---- EACCES ------------------------------------------------------------------

// The files are root's (or, without root, the test's own) and closed to
// everyone; the directory may be entered but not written.
class NoPermission : public testing::TestWithParam<ProcessCase> {
protected:
    // Runs before `scene` is destroyed: with mode 0555 left in place, an owner without root could
    // not delete the directory's entries.
    void TearDown() override { ::chmod(scene.dir_path.c_str(), 0700); }
    Scene scene;
};

// The table is built before a scene exists, so paths stay placeholders: with a slave at
// /dev/pts/3, "{pty}: permission denied" is later expanded to "/dev/pts/3: permission denied".
const ProcessCase kNoPermission[] = {
    {"SettingsFile",
     [](Scene& s) {
         s.settings("COMX");
         set_mode("KOVRA.ini", 0);
     },
     set_up_from_settings, 0, {"KOVRA.ini", "{dir}", "permission denied"}},
    {"AliasFile",
     [](Scene& s) {
         s.comx(s.pty.slave_path());
         // Readable whatever the umask was, so that only ports.ini can be the file refused.
         set_mode("KOVRA.ini", 0644);
         set_mode("ports.ini", 0);
     },
     set_up_from_settings, 0, {"ports.ini", "{dir}", "permission denied"}},
    {"DeviceByPath", [](Scene& s) { set_mode(s.pty.slave_path(), 0); },
     [](Scene& s) { return KOVRA_ConfigurarPorta(s.device(), 9600, nullptr); },
     0, {"{pty}: permission denied"}},
    {"DeviceByAlias",
     [](Scene& s) {
         s.comx(s.pty.slave_path());
         set_mode("ports.ini", 0644);
         set_mode(s.pty.slave_path(), 0);
     },
     [](Scene&) { return KOVRA_AbrirUART(4, 0); }, -1, {"{pty}: permission denied"}},
    {"SettingsDirectory", [](Scene&) {}, [](Scene&) { return write_config(4, 0); },
     0, {"KOVRA.ini", "{dir}", "permission denied"}},
};

TEST_P(NoPermission, ResultErrnoAndReason) {
    const ProcessCase& row = GetParam();
    row.prepare(scene);
    // Comes after `prepare`, which may still have to create files here. For SettingsDirectory,
    // whose `prepare` is empty, this mode is the only obstacle.
    set_mode(scene.dir_path, 0555);
    if (HasFatalFailure()) return;
    std::string why_not;
    const auto got = outcome_unprivileged([&] { return row.call(scene); }, why_not);
    // Root passes permission checks, so without such a child EACCES could not be expected.
    if (!got) GTEST_SKIP() << "no unprivileged child: " << why_not;
    std::vector<std::string> mentions;
    for (const auto& part : row.mentions) mentions.push_back(scene.expand(part));
    expect_failure(*got, row.result, EACCES, mentions);
}

INSTANTIATE_TEST_SUITE_P(Unprivileged, NoPermission, testing::ValuesIn(kNoPermission), case_name);

// ---- EBUSY -------------------------------------------------------------------

struct BusyCase {
    const char* name;
    bool holder_has_instance;  // else it holds a KOVRA_AbrirUART descriptor
    std::function<int(Scene&)> call;
    int result;
};

void PrintTo(const BusyCase& row, std::ostream* out) { *out << row.name; }
std::string busy_name(const testing::TestParamInfo<BusyCase>& info) { return info.param.name; }

class PortInUse : public testing::TestWithParam<BusyCase> {
protected:
    // Ends an instance that a call opened in this process by succeeding against expectation.
    void TearDown() override { KOVRA_DestruirInterface(); }
    Scene scene;
};

const BusyCase kInUse[] = {
    {"SetUpByPathWhileOpenedDirectly", false,
     [](Scene& s) { return KOVRA_ConfigurarPorta(s.device(), 9600, nullptr); }, 0},
    {"DirectOpenWhileOpenedDirectly", false, [](Scene&) { return KOVRA_AbrirUART(4, 0); }, -1},
    {"SetUpFromSettingsWhileInstanceOpen", true, set_up_from_settings, 0},
    {"DirectOpenWhileInstanceOpen", true, [](Scene&) { return KOVRA_AbrirUART(4, 0); }, -1},
};

TEST_P(PortInUse, FailsAtOnceWithEbusy) {
    const BusyCase& row = GetParam();
    scene.comx(scene.pty.slave_path());
    const std::string device = scene.pty.slave_path();
    const bool with_instance = row.holder_has_instance;
    // The two calls signal success differently: 1 for an instance, a descriptor of 0 or more for a
    // direct open.
    PortHolder other([&] {
        return with_instance ? KOVRA_ConfigurarPorta(device.c_str(), 9600, nullptr) == 1
                             : KOVRA_AbrirUART(4, 0) >= 0;
    });
    // If the port were not held, the call below could succeed and the failure would point at the
    // wrong cause.
    ASSERT_TRUE(other.holding());
    const Outcome got = outcome_of([&] { return row.call(scene); });
    expect_failure(got, row.result, EBUSY, {device + ": in use by another process"});
}

INSTANTIATE_TEST_SUITE_P(HeldByAnotherProcess, PortInUse, testing::ValuesIn(kInUse), busy_name);

}  // namespace
}  // namespace kovra::test
