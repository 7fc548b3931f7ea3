// SPDX-License-Identifier: MIT
#include "base/path_text.h"

#include <unistd.h>

#include <climits>

namespace kovra {
namespace {

// Bytes from 0x80 up count as plain, so UTF-8 letters alone cause no quotes.
bool plain(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ':' || c == '@' ||
           c == ',' || c == '~' || c == '=' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::string working_directory() noexcept {
    try {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return "the working directory";
        return cwd;
    } catch (...) {
        return {};
    }
}

std::string shown_path(std::string_view path) noexcept {
    try {
        bool quote = path.empty();
        for (char c : path) quote = quote || !plain(c);
        std::string text;
        if (quote) {
            text = "'";
            text += path;
            text += "'";
        } else {
            text = path;
        }
        if (path.empty() || path.front() != '/') text += " (in " + working_directory() + ")";
        return text;
    } catch (...) {
        return {};
    }
}

}  // namespace kovra
