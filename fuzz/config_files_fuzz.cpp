// SPDX-License-Identifier: MIT
// The two file readers under arbitrary file contents. Each process has a
// temporary directory of its own, entered only around each input (libFuzzer
// resolves relative corpus paths against the starting directory); every
// input becomes KOVRA.ini and, in a second pass, ports.ini. Checked: nothing written past the callers' 10-byte
// buffers (exact-size heap blocks), results of 1 or -1 only, names that
// match a plain reference reader, DevX and DevY always NUL-terminated and
// unchanged after -1.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "kovra.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::string g_dir;
int g_dir_fd = -1;
int g_home_fd = -1;

void remove_dir() {
    if (g_dir.empty()) return;
    unlink((g_dir + "/KOVRA.ini").c_str());
    unlink((g_dir + "/ports.ini").c_str());
    rmdir(g_dir.c_str());
}

void write_file(const char* name, const uint8_t* data, size_t size) {
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        check(n > 0);
        done += static_cast<size_t>(n);
    }
    check(close(fd) == 0);
}

// ---- KOVRA.ini ----------------------------------------------------------

struct ConfigExpectation {
    int result = -1;
    std::optional<std::string> port;   // stored in the port buffer
    std::optional<std::string> speed;  // stored in the speed buffer
};

// Tokens are what stands between '[' and the next ']'; at most 49
// characters; names at most 9 (longer ones are refused, not cut); a NUL
// byte before the end of the last token read refuses the file.
ConfigExpectation reference_config(std::string_view text) {
    ConfigExpectation e;
    size_t at = 0;
    auto next_token = [&]() -> std::optional<std::string> {
        const size_t open = text.find('[', at);
        if (open == std::string_view::npos) return std::nullopt;
        const size_t close = text.find(']', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        if (close - open - 1 > 49) return std::nullopt;
        // A NUL on the way refuses the file: it is not text.
        if (text.substr(at, close + 1 - at).find('\0') != std::string_view::npos) return std::nullopt;
        at = close + 1;
        return std::string(text.substr(open + 1, close - open - 1));
    };
    const auto key1 = next_token();
    if (!key1 || *key1 != "PORTA") return e;
    const auto port = next_token();
    if (!port || port->size() > 9) return e;
    e.port = port;
    const auto key2 = next_token();
    if (!key2 || *key2 != "VELOCIDADE") return e;
    const auto speed = next_token();
    if (!speed || speed->size() > 9) return e;
    e.speed = speed;
    e.result = 1;
    return e;
}

void check_name(const char* buf, const std::optional<std::string>& want, uint8_t fill) {
    if (!want) {
        for (int i = 0; i < 10; ++i) check(static_cast<uint8_t>(buf[i]) == fill);
        return;
    }
    // The name with its NUL; the bytes after it keep the fill.
    check(std::memcmp(buf, want->data(), want->size()) == 0);
    check(buf[want->size()] == '\0');
    for (size_t i = want->size() + 1; i < 10; ++i) check(static_cast<uint8_t>(buf[i]) == fill);
}

void check_config(const uint8_t* data, size_t size) {
    write_file("KOVRA.ini", data, size);
    const uint8_t fill = size ? data[0] ^ 0xA5 : 0xA5;
    char* port = static_cast<char*>(std::malloc(10));
    char* speed = static_cast<char*>(std::malloc(10));
    check(port && speed);
    std::memset(port, fill, 10);
    std::memset(speed, fill, 10);

    const int result = read_config_file(port, speed);
    check(result == 1 || result == -1);
    const ConfigExpectation want =
        reference_config(std::string_view(reinterpret_cast<const char*>(data), size));
    check(result == want.result);
    check_name(port, want.port, fill);
    check_name(speed, want.speed, fill);
    if (result == 1) check(std::strlen(port) <= 9 && std::strlen(speed) <= 9);
    std::free(port);
    std::free(speed);
}

// ---- ports.ini ----------------------------------------------------------

struct AliasLine {
    bool present = false;
    bool too_long = false;
    bool nul = false;  // a NUL anywhere before the LF refuses the file
    std::string path;  // up to the first CR or LF
};

// A whole line: characters up to LF (taken) or the end; the path is what
// stands before the first CR; more than 19 such characters refuse the file.
AliasLine reference_line(std::string_view text, size_t& at) {
    AliasLine line;
    size_t kept = 0;
    bool cut = false;
    while (at < text.size()) {
        const char c = text[at++];
        line.present = true;
        if (c == '\n') break;
        if (c == '\0') line.nul = true;
        if (c == '\r') cut = true;
        if (cut) continue;
        if (++kept > 19) line.too_long = true;
        else line.path.push_back(c);
    }
    return line;
}

void set_global(char (&global)[20], uint8_t seed) {
    // Any earlier state, always NUL-terminated, like the library keeps it.
    for (size_t i = 0; i < 19; ++i) global[i] = static_cast<char>('a' + (seed + i) % 26);
    global[(seed % 19)] = '\0';
    global[19] = '\0';
}

void check_ports(const uint8_t* data, size_t size) {
    write_file("ports.ini", data, size);
    set_global(DevX, size ? data[0] : 0);
    set_global(DevY, size > 1 ? data[1] : 7);
    char before_x[20], before_y[20];
    std::memcpy(before_x, DevX, 20);
    std::memcpy(before_y, DevY, 20);

    const char result = int_read();
    check(result == 1 || result == -1);
    check(DevX[19] == '\0' && DevY[19] == '\0');

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    const AliasLine first = reference_line(text, at);
    const AliasLine second = reference_line(text, at);
    const bool ok = first.present && !first.nul && !second.nul && !first.too_long && !second.too_long;
    check((result == 1) == ok);
    if (!ok) {
        check(std::memcmp(DevX, before_x, 20) == 0);
        check(std::memcmp(DevY, before_y, 20) == 0);
        return;
    }
    check(std::strcmp(DevX, first.path.c_str()) == 0);
    if (second.present) check(std::strcmp(DevY, second.path.c_str()) == 0);
    else check(std::memcmp(DevY, before_y, 20) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/kovra-config-fuzz-XXXXXX";
    check(mkdtemp(dir) != nullptr);
    g_dir = dir;
    g_dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    g_home_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(g_dir_fd >= 0 && g_home_fd >= 0);
    std::atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check(fchdir(g_dir_fd) == 0);
    check_config(data, size);
    check_ports(data, size);
    check(fchdir(g_home_fd) == 0);
    return 0;
}
