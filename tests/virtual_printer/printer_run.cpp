// SPDX-License-Identifier: MIT
#include "printer_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "process.h"

namespace kovra::test {
namespace {

using namespace std::chrono_literals;

// Looks at the link itself, not its target, so a symlink counts as there even when it points to a
// device that is gone.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

PrinterRun::PrinterRun(const std::string& dir, const std::string& name,
                       const std::vector<std::string>& args)
    : link_(dir + "/" + name), errors_path_(dir + "/" + name + ".err") {
    std::vector<std::string> words{program_path("virtual_printer")};
    words.insert(words.end(), args.begin(), args.end());
    words.insert(words.end(), {"--link", link_});
    // The pointers lead into the strings of `words`, which must neither grow nor change from here
    // until posix_spawn returns.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Appends and never truncates: a second run with the same directory and name adds to the first
    // one's text, and errors() returns both.
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, errors_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A spawned program inherits the signal mask of the thread that starts it. The empty mask
    // keeps a SIGTERM blocked in the test from being blocked in the printer too, where the
    // destructor's signal would then stay pending.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    const int r = posix_spawn(&pid_, argv[0], &files, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (r != 0) throw std::runtime_error("cannot start virtual_printer");
    // Up to 500 looks 10 ms apart, about 5 s. wait(0ms) polls once each round, so a printer that
    // exits early is reported with its messages instead of using up the whole time.
    for (int i = 0; i < 500 && !exists(link_); ++i) {
        if (wait(0ms)) throw std::runtime_error("virtual_printer ended at once: " + errors());
        std::this_thread::sleep_for(10ms);
    }
    if (!exists(link_)) throw std::runtime_error("virtual_printer made no link: " + errors());
}

PrinterRun::~PrinterRun() {
    // Once `status_` is set the child has been reaped and its pid may belong to another process,
    // so it must not be signalled.
    if (status_ || pid_ < 0) return;
    kill(pid_, SIGTERM);
    if (!wait(2s)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string PrinterRun::errors() const {
    std::ifstream in(errors_path_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::optional<int> PrinterRun::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // waitpid reports an ended child only once, so the status is kept and later calls return it
    // without asking again. The deadline is checked after the poll, so a limit of 0 still looks
    // once.
    while (!status_) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // -1 stands for death by a signal; it cannot be mistaken for an exit status, which is
            // 0 to 255.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

}  // namespace kovra::test
