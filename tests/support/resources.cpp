// SPDX-License-Identifier: MIT
#include "resources.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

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

namespace {

// Until the process or thread whose /proc stat file is `stat_path` is in
// `state`; false when it is not within `limit` or is gone.
bool wait_for_state(const std::string& stat_path, char state, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    do {
        std::ifstream stat(stat_path);
        std::string text;
        if (!std::getline(stat, text)) return false;
        // "tid (comm) S ...": the name may hold blanks and parentheses.
        const auto end = text.rfind(')');
        if (end != std::string::npos && end + 2 < text.size() && text[end + 2] == state) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < give_up);
    return false;
}

}  // namespace

bool wait_until_asleep(pid_t tid, std::chrono::milliseconds limit) {
    return wait_for_state("/proc/self/task/" + std::to_string(tid) + "/stat", 'S', limit);
}

bool wait_until_stopped(pid_t pid, std::chrono::milliseconds limit) {
    return wait_for_state("/proc/" + std::to_string(pid) + "/stat", 'T', limit);
}

}  // namespace kovra::test
