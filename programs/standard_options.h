/* SPDX-License-Identifier: MIT */
// --help, --version and "--", the same in every program. They are looked
// at only as the first argument, before anything is opened, so a program
// asked for help touches no port and no file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kovra.h"
#include "whole_output.h"

namespace kovra::programs {

// "port_detector (libkovra) 1.1.0"
inline std::string version_line(std::string_view program) {
    return std::string(program) + " (libkovra) " + KOVRA_Versao() + "\n";
}

// The lines every --help ends with.
inline std::string standard_option_lines(bool with_double_dash) {
    std::string text =
        "Opções (só como primeiro argumento):\n"
        "  --help, -h     mostra esta ajuda\n"
        "  --version, -V  mostra a versão da biblioteca\n";
    if (with_double_dash) text += "  --             o que segue é tomado como está, mesmo começando com '-'\n";
    return text;
}

// Answers --help (-h) or --version (-V) in argv[1] with `usage` (followed
// by the standard option lines) or the version on standard output and
// returns the exit status 0. A "--" in argv[1] is dropped, so that what
// follows is taken as it is (a payload that starts with '-').
// nullopt: go on with the arguments left.
inline std::optional<int> answer_standard_options(int& argc, char**& argv, std::string_view program,
                                                  std::string_view usage, bool with_double_dash = false) {
    if (argc < 2 || argv[1] == nullptr) return std::nullopt;
    const std::string_view first = argv[1];
    if (first == "--help" || first == "-h") {
        print(std::string(usage) + standard_option_lines(with_double_dash));
        return 0;
    }
    if (first == "--version" || first == "-V") {
        print(version_line(program));
        return 0;
    }
    if (first == "--") {
        // argv[0] moves up one place: the program's name stays first.
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    return std::nullopt;
}

}  // namespace kovra::programs
