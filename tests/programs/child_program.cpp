// SPDX-License-Identifier: MIT
#include "child_program.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "process.h"

namespace kovra::test {

// Runs a program as a child process and collects its exit status and output. The constructor forks
// and puts the given descriptors on the child's standard streams; wait() polls until the child is
// reaped and then sets pid_ to -1, so a reaped pid is not signalled or waited for again.
// run_captured joins the parts: two in-memory files take the streams and are read once the child
// has ended.
Capture::Capture() : fd_(::memfd_create("kovra-capture", MFD_CLOEXEC)) {
    if (!fd_) throw std::runtime_error("memfd_create");
}

// Reads with its own offset: the child shares the descriptor's file position, and a plain read
// would move the place where it writes next.
std::string Capture::text() const {
    std::string all;
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd_.get(), buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return all;
        all.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

ChildProgram::ChildProgram(const std::string& program, const std::vector<std::string>& args,
                           const std::string& cwd, int out_fd, int err_fd) {
    const std::string path = program_path(program);
    std::vector<std::string> store{path};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `store`, which must not change from here until execv.
    // Arguments {"AB"} give {path, "AB", nullptr}.
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0) ::_exit(127);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        // The signal mask survives execv, so a signal blocked in the test process would stay
        // blocked in the program.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
}

ChildProgram::~ChildProgram() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        (void)wait(std::chrono::seconds(5));
    }
}

bool ChildProgram::running() const {
    if (pid_ <= 0) return false;
    // With WNOHANG, waitid also returns 0 when the child has not ended; si_pid left at 0 tells the
    // two apart. WNOWAIT keeps the exit status for wait().
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

int ChildProgram::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool killed = false;
    for (;;) {
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            return -1;
        }
        // The kill is sent once, and the loop goes on until the child is reaped, so the call can
        // last a little longer than `limit`.
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    if (killed || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

Outcome run_captured(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, std::chrono::milliseconds limit) {
    const Capture out;
    const Capture err;
    Outcome result;
    {
        ChildProgram child(program, args, cwd, out.fd(), err.fd());
        result.status = child.wait(limit);
    }
    result.out = out.text();
    result.err = err.text();
    return result;
}

bool one_reason_line(const std::string& err, const std::string& program, const std::string& naming) {
    const std::string prefix = program + ": ";
    // The size test asks for at least one character of reason: "port_detector: " has 15, so 17
    // with the newline is the shortest line accepted. The search for `naming` starts behind the
    // prefix, so the program's own name cannot satisfy it.
    return err.size() > prefix.size() + 1 && err.rfind(prefix, 0) == 0 && err.back() == '\n' &&
           err.find('\n') == err.size() - 1 && err.find(naming, prefix.size()) != std::string::npos;
}

}  // namespace kovra::test
