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
#include <string>
#include <string_view>

#include "kovra.h"
#include "port_tables.h"
#include "unique_fd.h"

extern "C" {
KOVRA_API char DevX[20];
KOVRA_API char DevY[20];
}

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

// Next "[...]" token; false at end of file or for a token that does not
// fit the token buffer.
bool next_token(std::FILE* in, std::array<char, kTokenCapacity>& token, size_t& length) noexcept {
    int c;
    do {
        c = std::getc(in);
        if (c == EOF) return false;
    } while (c != '[');
    length = 0;
    for (;;) {
        c = std::getc(in);
        if (c == EOF) return false;
        if (c == ']') break;
        if (length + 1 >= token.size()) return false;
        token[length++] = static_cast<char>(c);
    }
    token[length] = '\0';
    return true;
}

bool key_token(std::FILE* in, std::string_view key) noexcept {
    std::array<char, kTokenCapacity> token{};
    size_t length = 0;
    return next_token(in, token, length) && std::string_view(token.data(), length) == key;
}

// A name longer than the caller's buffer can hold is refused, not cut.
bool name_token(std::FILE* in, char* out) noexcept {
    std::array<char, kTokenCapacity> token{};
    size_t length = 0;
    if (!next_token(in, token, length) || length >= kNameCapacity) return false;
    std::memcpy(out, token.data(), length + 1);
    return true;
}

// ---- reading ports.ini ---------------------------------------------------

constexpr size_t kPathCapacity = sizeof DevX;  // 19 characters and the NUL

struct AliasLine {
    bool present = false;   // at least one character was read
    bool too_long = false;  // more than 19 characters before the line end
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
        if (c == EOF) break;
        line.present = true;
        if (c == '\n') break;
        if (c == '\r') cut = true;
        if (cut) continue;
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
void store_path(char (&global)[20], const std::array<char, kPathCapacity>& path) noexcept {
    const size_t n = strnlen(path.data(), path.size() - 1);
    for (size_t i = 0; i < n; ++i) global[i] = path[i];
    for (size_t i = n; i < sizeof global; ++i) global[i] = '\0';
}

}  // namespace
}  // namespace kovra

extern "C" KOVRA_API int write_config(int port_index, int speed_index) {
    using namespace kovra;
    if (!port_name(port_index) || !speed_name(speed_index)) return 0;
    try {
        const std::string contents = settings_contents(port_index, speed_index);
        char temporary[32];
        UniqueFd fd = create_temporary(temporary);
        if (!fd) return 0;
        bool ok = write_all(fd.get(), contents) && ::fsync(fd.get()) == 0;
        // The close result counts: some file systems report write errors there.
        ok = (::close(fd.release()) == 0) && ok;
        if (ok) ok = std::rename(temporary, kSettingsFile) == 0;
        if (!ok) {
            ::unlink(temporary);
            return 0;
        }
        // Make the rename itself durable; a failure here changes nothing.
        UniqueFd dir(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir) (void)::fsync(dir.get());
        return 1;
    } catch (...) {
        return 0;
    }
}

extern "C" KOVRA_API int read_config_file(char* port_name_out, char* speed_name_out) {
    using namespace kovra;
    File in(std::fopen(kSettingsFile, "re"));
    if (!in) return -1;
    if (!key_token(in.get(), "PORTA")) return -1;
    if (!name_token(in.get(), port_name_out)) return -1;
    if (!key_token(in.get(), "VELOCIDADE")) return -1;
    if (!name_token(in.get(), speed_name_out)) return -1;
    return 1;
}

extern "C" KOVRA_API char int_read(void) {
    using namespace kovra;
    File in(std::fopen(kAliasFile, "re"));
    if (!in) return -1;
    const AliasLine first = read_alias_line(in.get());
    if (!first.present) return -1;
    const AliasLine second = read_alias_line(in.get());
    // Both lines are checked before either global changes.
    if (first.too_long || second.too_long) return -1;
    store_path(DevX, first.path);
    if (second.present) store_path(DevY, second.path);
    return 1;
}
