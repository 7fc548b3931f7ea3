// SPDX-License-Identifier: MIT
#include "private_ports.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kovra::test {
namespace {

// Moves the process into its own mount namespace, hides the host's /dev under a tmpfs and fills
// that with a few bind-mounted devices and links. The result of the single attempt is kept in one
// static State, and the functions that bind or mount later first compare /dev as it is now with
// that record. So entering must come first; until it has succeeded they report failure and leave
// the mounts alone. kDevSource is the mount source by which the tmpfs is recognised.
constexpr const char* kDevSource = "kovra-dev";

// attempted tells a binary that never tried from one that tried and failed; why keeps the reason
// of a failure, dev the record of a success.
struct State {
    bool attempted = false;
    bool ok = false;
    std::string why;
    dev_t dev = 0;  // st_dev of the tmpfs on /dev
};

State& state() {
    static State s;
    return s;
}

// Reads errno, so call it before any other system call; bind_file, for one, builds its message
// before the unlink that could change errno.
std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// Is the mount seen at /dev right now the tmpfs we made? devtmpfs reports
// the tmpfs magic as well, so the device number and the mount source decide.
bool dev_is_private(dev_t expected, std::string* why) {
    auto fail = [&](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    struct stat st{};
    if (::stat("/dev", &st) != 0) return fail(failure("stat /dev"));
    // Another file system mounted over /dev later has a different number, so a /dev replaced after
    // entering is caught here.
    if (st.st_dev != expected) return fail("/dev is not the private tmpfs (device number differs)");
    struct statfs fs{};
    if (::statfs("/dev", &fs) != 0) return fail(failure("statfs /dev"));
    if (fs.f_type != TMPFS_MAGIC) return fail("/dev is not a tmpfs");
    std::ifstream mounts("/proc/self/mountinfo");
    // mountinfo gives the device as major:minor, so major 0 and minor 57 must match the field
    // "0:57".
    const std::string dev_id = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        fields >> id >> parent >> numbers >> root >> point;
        if (point != "/dev" || numbers != dev_id) continue;
        // A varying number of optional fields precedes the " - " separator, so type and source are
        // read from three characters past its start, not by field position.
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source;
        tail >> type >> source;
        if (type == "tmpfs" && source == kDevSource) return true;
    }
    return fail("/dev is not the tmpfs mounted by the test (no matching mount)");
}

bool bind_file(const std::string& from, const std::string& to, std::string* why) {
    // A bind mount needs an existing target; O_EXCL makes a name already in use fail rather than
    // be covered.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        *why = failure("create " + to);
        return false;
    }
    ::close(fd);
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        *why = failure("bind " + from + " on " + to);
        ::unlink(to.c_str());
        return false;
    }
    return true;
}

bool bind_tree(const std::string& from, const std::string& to, std::string* why) {
    if (::mkdir(to.c_str(), 0755) != 0) {
        *why = failure("mkdir " + to);
        return false;
    }
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        *why = failure("bind " + from + " on " + to);
        return false;
    }
    return true;
}

bool make_link(const char* target, const std::string& at, std::string* why) {
    if (::symlink(target, at.c_str()) != 0) {
        *why = failure("symlink " + at);
        return false;
    }
    return true;
}

// Fills the fresh tmpfs on /dev from the host's /dev, seen at `host`.
bool populate(const std::string& host, std::string* why) {
    // No serial device is on this list, which is what keeps the real ports out.
    for (const char* name : {"null", "zero", "full", "random", "urandom", "tty"})
        if (!bind_file(host + "/" + name, std::string("/dev/") + name, why)) return false;
    if (!bind_tree(host + "/pts", "/dev/pts", why)) return false;
    if (!bind_tree(host + "/shm", "/dev/shm", why)) return false;
    // A bind of the ptmx node does not work; the devpts instance's own does.
    return make_link("pts/ptmx", "/dev/ptmx", why) && make_link("/proc/self/fd", "/dev/fd", why) &&
           make_link("/proc/self/fd/0", "/dev/stdin", why) &&
           make_link("/proc/self/fd/1", "/dev/stdout", why) &&
           make_link("/proc/self/fd/2", "/dev/stderr", why);
}

// Order matters: the namespace is split and made private before the first new mount, and the
// host's /dev is bound to a temporary directory before the tmpfs covers it, as populate needs it
// as a source. Returns true only after the finished /dev has been checked.
bool enter(std::string* why) {
    if (::unshare(CLONE_NEWNS) != 0) {
        *why = failure("unshare(CLONE_NEWNS) refused (needs root or CAP_SYS_ADMIN)");
        return false;
    }
    // Nothing we mount from here on may propagate back to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = failure("make / private");
        return false;
    }
    struct stat host_dev{};
    if (::stat("/dev", &host_dev) != 0) {
        *why = failure("stat /dev");
        return false;
    }
    std::string host = "/tmp/kovra-host-dev-XXXXXX";
    if (::mkdtemp(host.data()) == nullptr) {
        *why = failure("mkdtemp");
        return false;
    }
    auto drop_host = [&] {
        ::umount2(host.c_str(), MNT_DETACH);
        ::rmdir(host.c_str());
    };
    if (::mount("/dev", host.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        *why = failure("bind /dev");
        ::rmdir(host.c_str());
        return false;
    }
    if (::mount(kDevSource, "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0) {
        *why = failure("mount tmpfs on /dev");
        drop_host();
        return false;
    }
    struct stat ours{};
    // A device number equal to the host's would mean /dev still resolves to the old file system.
    const bool fresh = ::stat("/dev", &ours) == 0 && ours.st_dev != host_dev.st_dev;
    if (!fresh || !populate(host, why)) {
        if (!fresh) *why = "the tmpfs on /dev did not take effect";
        ::umount2("/dev", MNT_DETACH);
        drop_host();
        return false;
    }
    // The devices already bound into /dev are mounts of their own and stay, while this path to the
    // host's full /dev goes away.
    drop_host();
    if (!dev_is_private(ours.st_dev, why)) return false;
    struct stat port{};
    if (::stat("/dev/ttyS0", &port) == 0) {
        *why = "/dev/ttyS0 still present in the private /dev";
        return false;
    }
    state().dev = ours.st_dev;
    return true;
}

}  // namespace

bool enter_private_ports(std::string* why_not) {
    State& s = state();
    // The unshare and mounts are not tried again: later calls repeat the first result, failure
    // included.
    if (!s.attempted) {
        s.attempted = true;
        s.ok = enter(&s.why);
    }
    if (!s.ok && why_not) *why_not = "no private /dev: " + s.why;
    return s.ok;
}

bool private_ports_ready(std::string* why_not) {
    const State& s = state();
    if (!s.attempted) {
        if (why_not) *why_not = "test binary not registered with PRIVATE_PORTS";
        return false;
    }
    if (!s.ok) {
        if (why_not) *why_not = "no private /dev: " + s.why;
        return false;
    }
    // Past success is not enough; the live mount is examined again on each call.
    return dev_is_private(s.dev, why_not);
}

bool bind_private_device(const std::string& name, const std::string& pty_slave_path, std::string* why_not) {
    std::string why;
    bool ok = false;
    // A slash could lead the path out of /dev or into a subdirectory, so it is refused before
    // anything is touched.
    if (name.empty() || name.find('/') != std::string::npos)
        why = "device name must be one name inside /dev";
    else if (private_ports_ready(&why))
        ok = bind_file(pty_slave_path, "/dev/" + name, &why);
    if (!ok && why_not) *why_not = why;
    return ok;
}

bool unbind_private_device(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || !private_ports_ready(nullptr)) return false;
    const std::string path = "/dev/" + name;
    // Unmount first, because a file that is still a mount point cannot be unlinked. The unlink is
    // tried even if the unmount failed, and true needs both.
    const bool unmounted = ::umount2(path.c_str(), MNT_DETACH) == 0;
    return ::unlink(path.c_str()) == 0 && unmounted;
}

bool bind_fixed_port(int index, const std::string& pty_slave_path, std::string* why_not) {
    if (index < 0 || index > 3) {
        if (why_not) *why_not = "fixed port index out of range";
        return false;
    }
    return bind_private_device("ttyS" + std::to_string(index), pty_slave_path, why_not);
}

bool unbind_fixed_port(int index) {
    return index >= 0 && index <= 3 && unbind_private_device("ttyS" + std::to_string(index));
}

bool mount_private_tmpfs(const std::string& dir, const std::string& data, bool read_only,
                         std::string* why_not) {
    std::string why;
    bool ok = private_ports_ready(&why);
    if (ok) {
        unsigned long flags = MS_NOSUID | MS_NODEV;
        if (read_only) flags |= MS_RDONLY;
        ok = ::mount("kovra-scratch", dir.c_str(), "tmpfs", flags, data.c_str()) == 0;
        if (!ok) why = failure("mount tmpfs on " + dir);
    }
    if (!ok && why_not) *why_not = why;
    return ok;
}

bool unmount_private(const std::string& dir) {
    // The readiness check comes first so that nothing is detached before the private namespace
    // exists.
    return private_ports_ready(nullptr) && ::umount2(dir.c_str(), MNT_DETACH) == 0;
}

}  // namespace kovra::test
