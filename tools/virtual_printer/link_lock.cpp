// SPDX-License-Identifier: MIT
#include "link_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace kovra::vp {
namespace {

constexpr char kLeaving[] = "leaving\n";

// The held file and the length of its first line, for mark_leaving().
std::atomic<int> g_held_fd{-1};
std::atomic<long> g_pid_line{0};

// Whether the process holding the lock in `fd` is on its way out: it said
// so, or a stop signal is pending or being handled (a printer blocks SIGINT
// and SIGTERM only inside its handler), or it is gone or a zombie.
bool holder_leaving(int fd) {
    char buf[64] = {};
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    const std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (text.find(kLeaving) != std::string::npos) return true;
    const long pid = std::strtol(text.c_str(), nullptr, 10);
    if (pid <= 0) return false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return true;
    const unsigned long stops = (1UL << (SIGTERM - 1)) | (1UL << (SIGINT - 1)) | (1UL << (SIGKILL - 1));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0 && (line.find('Z') != std::string::npos || line.find('X') != std::string::npos))
            return true;
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigBlk:", 0) == 0) {
            const unsigned long pending = std::strtoul(line.c_str() + 7, nullptr, 16);
            if (pending & stops) return true;
        }
    }
    return false;
}

// The holder writes its process id into the file, for the refusal message.
std::string holder_of(int fd) {
    char buf[32] = {};
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    std::string pid(buf, n > 0 ? static_cast<size_t>(n) : 0);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return pid.empty() ? "another running virtual_printer"
                       : "another running virtual_printer (process " + pid + ")";
}

bool same_file(int fd, const std::string& path) {
    struct stat open_one {}, named {};
    return fstat(fd, &open_one) == 0 && stat(path.c_str(), &named) == 0 &&
           open_one.st_dev == named.st_dev && open_one.st_ino == named.st_ino;
}

}  // namespace

std::optional<LinkLock> LinkLock::take(const std::string& link, std::string& error) {
    const std::string path = link + ".lock";
    for (;;) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd) {
            error = "cannot create " + path + ": " + std::strerror(errno);
            return std::nullopt;
        }
        int locked = flock(fd.get(), LOCK_EX | LOCK_NB);
        // A holder on its way out (a script that stopped it and starts the
        // next at once) lets go within moments. Once seen leaving it stays
        // so: its stop signal may be neither pending nor blocked for a while
        // (a sanitizer's runtime takes it and runs the handler later).
        const auto until = std::chrono::steady_clock::now() + kLeavingWait;
        bool leaving = false;
        while (locked != 0 && errno == EWOULDBLOCK && std::chrono::steady_clock::now() < until &&
               (leaving || (leaving = holder_leaving(fd.get())))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            locked = flock(fd.get(), LOCK_EX | LOCK_NB);
        }
        if (locked != 0) {
            error = errno == EWOULDBLOCK ? link + " is held by " + holder_of(fd.get())
                                         : "cannot lock " + path + ": " + std::strerror(errno);
            return std::nullopt;
        }
        // A printer that ended between our open and our lock removed the
        // file we hold: the lock would guard nothing. Start again.
        if (!same_file(fd.get(), path)) continue;
        // Only another printer's refusal message needs the id; the lock
        // holds without it.
        const std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(fd.get(), 0) == 0) {
            [[maybe_unused]] const ssize_t n = pwrite(fd.get(), pid.data(), pid.size(), 0);
        }
        g_pid_line.store(static_cast<long>(pid.size()));
        g_held_fd.store(fd.get());
        return LinkLock(path, std::move(fd));
    }
}

void LinkLock::mark_leaving() noexcept {
    const int fd = g_held_fd.load();
    if (fd >= 0) [[maybe_unused]] const ssize_t n = pwrite(fd, kLeaving, sizeof kLeaving - 1, g_pid_line.load());
}

LinkLock::~LinkLock() {
    if (!fd_) return;
    mark_leaving();
    g_held_fd.store(-1);
    ::unlink(path_.c_str());
}

}  // namespace kovra::vp
