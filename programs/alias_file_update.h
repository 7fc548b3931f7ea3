/* SPDX-License-Identifier: MIT */
// port_detector --fast: a port found outside COM1-COM4 becomes COMX, line 1
// of ports.ini, with line 2 (COMY) and whatever follows kept as they are.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "kovra.h"

namespace kovra::programs {

// The library keeps a COMX path in DevX: 19 characters at most.
constexpr size_t kAliasPathMax = sizeof DevX - 1;
// In the working directory, beside ports.ini, when the stable name is
// longer: a symlink that stays right whichever order adapters are plugged in.
constexpr const char* kPortLink = "kovra-ecf";

// ports.ini as it would be with `line1` as its first line: the old first
// line is replaced, everything after it is kept byte for byte.
inline std::string with_first_line(std::string_view old_contents, std::string_view line1) {
    std::string out(line1);
    out += '\n';
    const auto end_of_first = old_contents.find('\n');
    if (end_of_first != std::string_view::npos) out += old_contents.substr(end_of_first + 1);
    return out;
}

// Replaces `name` with `contents` through a temporary file and a rename, so
// a reader sees the old file or the new one. False with errno set.
inline bool replace_file(const std::string& name, const std::string& contents) {
    const std::string temporary = name + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    std::string_view rest = contents;
    bool ok = true;
    while (ok && !rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) rest.remove_prefix(static_cast<size_t>(n));
    }
    ok = ok && ::fsync(fd) == 0;
    const int saved = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), name.c_str()) == 0) return true;
    const int error_number = ok ? errno : saved;
    ::unlink(temporary.c_str());
    errno = error_number;
    return false;
}

// Points the symlink `link` at `target`, replacing an earlier symlink but
// never any other file. False with `why` set.
inline bool point_link(const std::string& link, const std::string& target, std::string& why) {
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        why = link + " exists and is not a symbolic link; remove it or rename it";
        return false;
    }
    const std::string temporary = link + ".tmp." + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0 || ::rename(temporary.c_str(), link.c_str()) != 0) {
        why = "cannot create the symbolic link " + link + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The first line of ports.ini for `device`: the device itself when it fits
// DevX, else kPortLink made to point at it.
inline bool alias_line_for(const std::string& device, std::string& line, bool& linked, std::string& why) {
    linked = device.size() > kAliasPathMax;
    if (!linked) {
        line = device;
        return true;
    }
    if (!point_link(kPortLink, device, why)) return false;
    line = kPortLink;
    return true;
}

// Writes `line1` as the first line of ports.ini in the working directory.
inline bool write_alias_line(const std::string& line1, std::string& why) {
    std::string old;
    struct stat st {};
    if (::stat("ports.ini", &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            why = "ports.ini is not a regular file";
            return false;
        }
        std::ifstream in("ports.ini", std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        if (!in) {
            why = std::string("cannot read ports.ini: ") + std::strerror(errno);
            return false;
        }
        old = all.str();
    }
    if (!replace_file("ports.ini", with_first_line(old, line1))) {
        why = std::string("cannot write ports.ini: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace kovra::programs
