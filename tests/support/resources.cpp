/*
 * Reads descriptors, threads and thread names from /proc/self, so each result holds only for the
 * moment of the call. A directory that cannot be opened gives an empty or zero result, not an
 * error.
 */
#include "resources.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>

namespace kovra::test {

std::set<int> open_fds() {
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    for (dirent* e; (e = ::readdir(dir)) != nullptr;)
        if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
    // The listing has a descriptor of its own, removed here while dir is still open to name it.
    fds.erase(::dirfd(dir));
    ::closedir(dir);
    return fds;
}

std::size_t thread_count() {
    std::size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        for (dirent* e; (e = ::readdir(dir)) != nullptr;)
            if (e->d_name[0] != '.') ++n;
        ::closedir(dir);
    }
    return n;
}

std::string thread_name(pid_t tid) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace kovra::test
