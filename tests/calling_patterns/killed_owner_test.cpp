// SPDX-License-Identifier: MIT
// An owner that is killed: nothing it took on the port may outlive it, so
// the next application (not root) sets up on the same line at once.
#include <gtest/gtest.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "kovra.h"
#include "pty.h"

namespace kovra::test {
namespace {

int status_of(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(KilledOwner, ANonRootSetUpTakesThePseudoTerminalAfterTheOwnerWasKilled) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: one process must own the line, another run as a user "
                        "without the privilege that passes an exclusive terminal";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody' to run the second set-up as";
    // The master stays open throughout, as virtual_printer or a socat bridge keeps it.
    Pty pty;
    ASSERT_EQ(fchmod(pty.slave(), 0666), 0);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t owner = fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        const char result = static_cast<char>(KOVRA_ConfigurarPorta(pty.slave_path().c_str(), 9600, nullptr));
        (void)!write(ready[1], &result, 1);
        for (;;) pause();
    }
    close(ready[1]);
    char result = 0;
    ASSERT_EQ(read(ready[0], &result, 1), 1);
    close(ready[0]);
    ASSERT_EQ(result, 1) << "the owner's set-up";
    ASSERT_EQ(kill(owner, SIGKILL), 0);
    ASSERT_EQ(status_of(owner), 100 + SIGKILL);

    const pid_t next = fork();
    ASSERT_GE(next, 0);
    if (next == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
            setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0)
            _exit(90);
        if (KOVRA_ConfigurarPorta(pty.slave_path().c_str(), 9600, nullptr) != 1)
            _exit(errno == EBUSY ? 91 : 92);
        KOVRA_DestruirInterface();
        _exit(0);
    }
    EXPECT_EQ(status_of(next), 0) << "91: EBUSY, the killed owner's exclusive mode stayed on the line";
}

}  // namespace
}  // namespace kovra::test
