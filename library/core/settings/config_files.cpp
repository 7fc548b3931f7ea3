// SPDX-License-Identifier: MIT
// The settings file KOVRA.ini and the port alias file ports.ini, both taken
// from the working directory.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "settings/alias_paths.h"
#include "settings/settings_file.h"
#include "base/exported_objects.h"
#include "kovra.h"
#include "base/last_error.h"
#include "base/path_text.h"
#include "port/port_tables.h"
#include "base/unique_fd.h"


namespace kovra {
namespace {

constexpr const char* kSettingsFile = "KOVRA.ini";
constexpr const char* kAliasFile = "ports.ini";

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// ---- writing -------------------------------------------------------------

bool write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A fresh name next to KOVRA.ini. Created with mode 0666 like fopen(..., "w")
// would, so the umask (and a default ACL of the directory) applies exactly
// as it would to the file written in place.
UniqueFd create_temporary(char (&name)[32]) noexcept {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::array<unsigned char, 6> noise{};
        if (getrandom(noise.data(), noise.size(), GRND_NONBLOCK) != static_cast<ssize_t>(noise.size())) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^
                                      (static_cast<unsigned long>(getpid()) << 20) ^
                                      static_cast<unsigned long>(attempt) * 2654435761UL;
            for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<unsigned char>(mix >> (i * 5));
        }
        std::snprintf(name, sizeof name, "%s.", kSettingsFile);
        size_t at = std::strlen(name);
        for (unsigned char c : noise) name[at++] = kDigits[c % (sizeof kDigits - 1)];
        name[at] = '\0';
        const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EEXIST) break;
    }
    name[0] = '\0';
    return UniqueFd();
}

std::string settings_contents(int port_index, int speed_index) {
    std::string text = "[PORTA]\n[";
    text += *port_name(port_index);
    text += "]\n\n[VELOCIDADE]\n[";
    text += *speed_name(speed_index);
    text += "]\n";
    return text;
}

// ---- reading KOVRA.ini ---------------------------------------------------

constexpr size_t kTokenCapacity = 50;  // with the terminating NUL
constexpr size_t kNameCapacity = 10;   // the callers' name buffers

// The settings file read as a stream of "[...]" tokens, counting lines for
// the messages.
struct TokenReader {
    std::FILE* in;
    int line = 1;

    static constexpr int kNul = -2;
    static constexpr int kReadError = -3;

    int get() noexcept {
        const int c = std::getc(in);
        if (c == EOF && std::ferror(in)) return kReadError;
        if (c == '\0') return kNul;
        if (c == '\n') ++line;
        return c;
    }

    // A NUL or a read error ends the reading wherever it comes; true when
    // `c` was one of them (reason recorded).
    bool broken(int c) noexcept {
        if (c == kNul) {
            fail(EINVAL, "%s line %d: a NUL byte; the file is not text (write it again with detection or write_config)",
                 kSettingsFile, line);
            return true;
        }
        if (c == kReadError) {
            const int error_number = errno;
            fail(error_number, "%s line %d: read failed: %s", kSettingsFile, line, errno_text(error_number));
            return true;
        }
        return false;
    }

    // Next token; false (with the reason recorded) at end of file or for a
    // token that does not fit the token buffer.
    bool next(std::array<char, kTokenCapacity>& token, size_t& length, const char* what) noexcept {
        int c;
        do {
            c = get();
            if (broken(c)) return false;
            if (c == EOF) {
                fail(EINVAL, "%s: ends before the %s (expected [PORTA], port, [VELOCIDADE], speed)",
                     kSettingsFile, what);
                return false;
            }
        } while (c != '[');
        const int start_line = line;
        length = 0;
        for (;;) {
            c = get();
            if (broken(c)) return false;
            if (c == EOF) {
                fail(EINVAL, "%s line %d: the %s has no closing ']'", kSettingsFile, start_line, what);
                return false;
            }
            if (c == ']') break;
            if (length + 1 >= token.size()) {
                fail(EINVAL, "%s line %d: the %s is longer than %zu characters", kSettingsFile,
                     start_line, what, token.size() - 1);
                return false;
            }
            token[length++] = static_cast<char>(c);
        }
        token[length] = '\0';
        line_of_token = start_line;
        return true;
    }

    bool key(std::string_view key) noexcept {
        std::array<char, kTokenCapacity> token{};
        size_t length = 0;
        const std::string what = "key [" + std::string(key) + "]";
        if (!next(token, length, what.c_str())) return false;
        if (std::string_view(token.data(), length) == key) return true;
        fail(EINVAL, "%s line %d: expected [%.*s], found [%s] (keys and names are case-sensitive)",
             kSettingsFile, line_of_token, static_cast<int>(key.size()), key.data(), token.data());
        return false;
    }

    // A name longer than the caller's buffer can hold is refused, not cut.
    bool name(char* out, const char* what) noexcept {
        std::array<char, kTokenCapacity> token{};
        size_t length = 0;
        if (!next(token, length, what)) return false;
        if (length >= kNameCapacity) {
            // A line end or a '[' inside the name: most likely its ']' is missing.
            const bool unclosed = std::string_view(token.data(), length).find_first_of("[\n") !=
                                  std::string_view::npos;
            fail(EINVAL, "%s line %d: %s '%s' has %zu characters, at most %zu fit%s", kSettingsFile,
                 line_of_token, what, token.data(), length, kNameCapacity - 1,
                 unclosed ? " (is its closing ']' missing?)" : "");
            return false;
        }
        std::memcpy(out, token.data(), length + 1);
        return true;
    }

    int line_of_token = 0;
};

// "/srv/pos" for messages about the working directory's files.
std::string where() { return working_directory(); }

void fail_file_open(const char* file, int error_number, const char* hint) noexcept {
    const std::string dir = where();
    if (error_number == ENOENT)
        fail(ENOENT, "%s: not found in %s (%s)", file, dir.c_str(), hint);
    else if (error_number == EACCES)
        fail(EACCES, "%s in %s: permission denied", file, dir.c_str());
    else
        fail(error_number, "%s in %s: %s", file, dir.c_str(), errno_text(error_number));
}

const char* file_kind(mode_t mode) noexcept {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

bool refuse_non_file(const char* file, mode_t mode) noexcept {
    if (S_ISREG(mode)) return false;
    fail(S_ISDIR(mode) ? EISDIR : EINVAL, "%s in %s is %s, not a file", file, where().c_str(),
         file_kind(mode));
    return true;
}

// Only a regular file is read: a device, a FIFO or a directory (also behind
// a symbolic link) is refused before it can block the open or feed the
// reader for ever. The open itself never blocks: the file may be swapped
// for a FIFO between the stat and the open, and fstat then says so.
File open_settings_file(const char* file, const char* hint) noexcept {
    struct stat before {};
    if (::stat(file, &before) != 0) {
        fail_file_open(file, errno, hint);
        return nullptr;
    }
    if (refuse_non_file(file, before.st_mode)) return nullptr;
    UniqueFd fd(::open(file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        fail_file_open(file, errno, hint);
        return nullptr;
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) {
        fail_file_open(file, errno, hint);
        return nullptr;
    }
    if (refuse_non_file(file, opened.st_mode)) return nullptr;
    File in(::fdopen(fd.get(), "r"));
    if (!in) {
        fail_file_open(file, errno, hint);
        return nullptr;
    }
    (void)fd.release();
    return in;
}

// ---- reading ports.ini ---------------------------------------------------

constexpr size_t kPathCapacity = sizeof DevX;  // 19 characters and the NUL

struct AliasLine {
    bool present = false;   // at least one character was read
    bool too_long = false;  // more than 19 characters before the line end
    bool nul = false;       // a NUL byte anywhere in the line
    int read_error = 0;     // errno of a failed read
    size_t length = 0;      // characters before the line end
    std::array<char, kPathCapacity> path{};
};

// One whole line, however long; only its first 19 characters are kept, up to
// the first CR or LF.
AliasLine read_alias_line(std::FILE* in) noexcept {
    AliasLine line;
    size_t length = 0;
    bool cut = false;
    for (;;) {
        const int c = std::getc(in);
        if (c == EOF) {
            if (std::ferror(in)) line.read_error = errno != 0 ? errno : EIO;
            break;
        }
        line.present = true;
        if (c == '\n') break;
        if (c == '\0') line.nul = true;
        if (c == '\r') cut = true;
        if (cut) continue;
        ++line.length;
        if (length + 1 >= line.path.size()) {
            line.too_long = true;
            continue;
        }
        line.path[length++] = static_cast<char>(c);
    }
    return line;
}

// DevX and DevY stay NUL-terminated at every moment: byte 19 is never
// written with anything but 0.
void store_path(char* global, const std::array<char, kPathCapacity>& path) noexcept {
    const size_t n = strnlen(path.data(), path.size() - 1);
    for (size_t i = 0; i < n; ++i) global[i] = path[i];
    for (size_t i = n; i < kPathCapacity; ++i) global[i] = '\0';
}

}  // namespace
}  // namespace kovra

namespace kovra {

int write_settings_file(int port_index, int speed_index) noexcept {
    if (!port_name(port_index)) {
        fail(EINVAL, "write_config: port index %d out of range (0-5: COM1-COM4, COMX, COMY)", port_index);
        return 0;
    }
    if (!speed_name(speed_index)) {
        fail(EINVAL, "write_config: speed index %d out of range (0-4: 9600-115200)", speed_index);
        return 0;
    }
    try {
        const std::string contents = settings_contents(port_index, speed_index);
        char temporary[32];
        UniqueFd fd = create_temporary(temporary);
        if (!fd) {
            const int error_number = errno;
            fail(error_number, "%s: cannot create a file beside it in %s: %s", kSettingsFile,
                 where().c_str(), errno_text(error_number));
            return 0;
        }
        bool ok = write_all(fd.get(), contents) && ::fsync(fd.get()) == 0;
        // The close result counts: some file systems report write errors there.
        ok = (::close(fd.release()) == 0) && ok;
        if (ok) ok = std::rename(temporary, kSettingsFile) == 0;
        if (!ok) {
            const int error_number = errno;
            ::unlink(temporary);
            fail(error_number, "%s: cannot write in %s: %s", kSettingsFile, where().c_str(),
                 errno_text(error_number));
            return 0;
        }
        // Make the rename itself durable; a failure here changes nothing.
        UniqueFd dir(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir) (void)::fsync(dir.get());
        return 1;
    } catch (...) {
        fail(ENOMEM, "%s: out of memory", kSettingsFile);
        return 0;
    }
}

}  // namespace kovra

namespace kovra {

bool read_settings_file(char* port_name_out, char* speed_name_out) noexcept {
    File in = open_settings_file(kSettingsFile, "run detection, or write it with write_config");
    if (!in) return false;
    TokenReader tokens{in.get()};
    return tokens.key("PORTA") && tokens.name(port_name_out, "port name") && tokens.key("VELOCIDADE") &&
           tokens.name(speed_name_out, "speed name");
}

}  // namespace kovra


namespace kovra {

// ports.ini into DevX and DevY; the caller holds the alias lock.
char read_alias_file_locked() noexcept {
    File in = open_settings_file(kAliasFile, "line 1 names the device of COMX, line 2 that of COMY");
    if (!in) return -1;
    const AliasLine first = read_alias_line(in.get());
    const AliasLine second = first.read_error ? AliasLine{} : read_alias_line(in.get());
    for (const auto* line : {&first, &second}) {
        if (!line->read_error) continue;
        fail(line->read_error, "%s line %d: read failed: %s", kAliasFile, line == &first ? 1 : 2,
             errno_text(line->read_error));
        return -1;
    }
    if (!first.present) {
        fail(EINVAL, "%s: empty (line 1 names the device of COMX)", kAliasFile);
        return -1;
    }
    // Both lines are checked before either global changes.
    for (const auto* line : {&first, &second}) {
        if (line->nul) {
            fail(EINVAL, "%s line %d: a NUL byte; the file is not text (line 1 names the device of COMX, line 2 that of COMY)",
                 kAliasFile, line == &first ? 1 : 2);
            return -1;
        }
        if (!line->too_long) continue;
        fail(ENAMETOOLONG,
             "%s line %d: %zu characters, at most %zu fit (a shorter symlink to the device works)",
             kAliasFile, line == &first ? 1 : 2, line->length, kPathCapacity - 1);
        return -1;
    }
    store_path(g_exported.dev_x, first.path);
    if (second.present) store_path(g_exported.dev_y, second.path);
    mirror_alias_paths();
    return 1;
}

std::optional<std::string> alias_device(int port_index, bool read_again) {
    std::lock_guard lock(alias_mutex());
    char* alias = port_index == 4 ? g_exported.dev_x : g_exported.dev_y;
    if (read_again || alias[0] == '\0') {
        if (read_alias_file_locked() != 1) return std::nullopt;
    }
    std::string path(alias, strnlen(alias, kPathCapacity));
    if (path.empty()) {
        fail(ENOENT, "%s names no device for %s (its line %d is %s)", kAliasFile,
             port_index == 4 ? "COMX" : "COMY", port_index == 4 ? 1 : 2,
             port_index == 4 ? "empty" : "missing or empty");
        return std::nullopt;
    }
    return path;
}

}  // namespace kovra

namespace kovra {

char read_alias_file() noexcept {
    std::lock_guard lock(alias_mutex());
    return read_alias_file_locked();
}

}  // namespace kovra
