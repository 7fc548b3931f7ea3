// SPDX-License-Identifier: MIT
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#ifndef KOVRA_BIN_DIR
#error "KOVRA_BIN_DIR must name the build's bin directory"
#endif

namespace kovra::test {
namespace {

// Starts a child with its stdout on a pipe and gathers the output, either until it ends or in
// steps while it runs. spawn does the fork and exec for both ways; pump reads in short waits, so
// that callers can check their deadlines in between. The child is reaped by wait_status in the
// one-shot path and by stop when left running.
int spawn(const std::string& path, const std::vector<std::string>& args, const std::string& cwd,
          int& out_read_end) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    std::vector<std::string> argv_store{path};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    // These point into argv_store, which must not change afterwards. Both are built before the
    // fork because allocating in the child could deadlock if another thread held the heap lock.
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec. The child ends
        // with the test process, however that ends (a crash, an abort, the
        // time-out's SIGKILL), not only through the destructor.
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal would come; a changed parent pid
        // reveals that.
        if (getppid() != parent) _exit(127);
        dup2(out[1], STDOUT_FILENO);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        sigset_t none;
        sigemptyset(&none);
        // The signal mask survives exec, and a blocked SIGTERM would make stop wait for its
        // SIGKILL.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    // While the parent held a write end, the pipe would not report end of file.
    close(out[1]);
    out_read_end = out[0];
    return pid;
}

// Appends what is readable within `wait_ms`; false once the pipe is closed.
bool pump(int fd, std::string& into, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, wait_ms);
    if (r < 0 && errno == EINTR) return true;
    if (r <= 0) return true;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
}

int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string program_path(const std::string& name) { return std::string(KOVRA_BIN_DIR) + "/" + name; }

ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          const std::string& cwd, std::chrono::milliseconds limit) {
    int out_fd = -1;
    const pid_t pid = spawn(path, args, cwd, out_fd);
    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pump(out_fd, result.out, 50)) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            result.timed_out = true;
            while (pump(out_fd, result.out, 50)) {
            }
            break;
        }
    }
    close(out_fd);
    result.status = wait_status(pid);
    // The child may have exited by itself just before the kill, so a real exit status is
    // overwritten.
    if (result.timed_out) result.status = -1;
    return result;
}

RunningProcess::RunningProcess(const std::string& path, const std::vector<std::string>& args,
                               const std::string& cwd) {
    pid_ = spawn(path, args, cwd, out_fd_);
}

RunningProcess::~RunningProcess() { stop(); }

const std::string& RunningProcess::read_until(const std::string& needle, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (out_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (out_fd_ < 0 || !pump(out_fd_, out_, 20)) break;
    }
    return out_;
}

std::string RunningProcess::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            // Reading goes on while waiting, since a child blocked on a full pipe could not exit.
            if (out_fd_ >= 0) pump(out_fd_, out_, 10);
        }
        // Makes a second call skip the signals, which could otherwise hit an unrelated process
        // given the same pid.
        pid_ = -1;
    }
    if (out_fd_ >= 0) {
        // A zero wait takes only what is already there; the poll below ends the loop once nothing
        // is left, even if another process still holds the pipe open.
        while (pump(out_fd_, out_, 0)) {
            pollfd p{out_fd_, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) break;
        }
        close(out_fd_);
        out_fd_ = -1;
    }
    return out_;
}

}  // namespace kovra::test
