#include "link_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kovra::vp {
namespace {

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
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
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
        return LinkLock(path, std::move(fd));
    }
}

LinkLock::~LinkLock() {
    if (fd_) ::unlink(path_.c_str());
}

}  // namespace kovra::vp
